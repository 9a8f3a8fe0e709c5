// The semaphore, cancellation contexts, task group and worker pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "treecopy/runtime/cancel_context.h"
#include "treecopy/runtime/semaphore.h"
#include "treecopy/runtime/task.h"
#include "treecopy/runtime/task_group.h"
#include "treecopy/runtime/worker_pool.h"

namespace treecopy {
namespace {

// Records what the semaphore told each waiter, in order.
struct Log {
  std::vector<std::string> events;
};

struct NamedWaiter final : Semaphore::Waiter {
  NamedWaiter(Log* log, std::string name) : log(log), name(std::move(name)) {}
  void Granted() override { log->events.push_back(name + " granted"); }
  void Cancelled(Error error) override { log->events.push_back(name + " " + error.text()); }
  Log* log;
  std::string name;
};

TEST(SemaphoreTest, GrantsInArrivalOrderAndNewcomersQueueBehind) {
  Semaphore sem(2);
  Log log;
  CancelContext never;
  NamedWaiter a(&log, "a"), b(&log, "b"), c(&log, "c"), d(&log, "d");
  EXPECT_EQ(sem.Acquire(never, 1, &a), Semaphore::Acquired::kNow);
  EXPECT_EQ(sem.Acquire(never, 1, &b), Semaphore::Acquired::kNow);
  EXPECT_EQ(sem.Acquire(never, 2, &c), Semaphore::Acquired::kQueued);
  EXPECT_EQ(sem.Acquire(never, 1, &d), Semaphore::Acquired::kQueued);
  // One slot is free now, but c (2 slots) is at the front: d must not pass.
  sem.Release(1);
  EXPECT_TRUE(log.events.empty());
  sem.Release(1);
  EXPECT_EQ(log.events, std::vector<std::string>{"c granted"});
  // A newcomer joins the back of the queue, behind d.
  NamedWaiter e(&log, "e");
  EXPECT_EQ(sem.Acquire(never, 1, &e), Semaphore::Acquired::kQueued);
  sem.Release(2);
  EXPECT_EQ(log.events, (std::vector<std::string>{"c granted", "d granted", "e granted"}));
  EXPECT_EQ(sem.held(), 2);
  EXPECT_EQ(sem.queued(), 0u);
}

TEST(SemaphoreTest, CancelledWaiterLeavesAndTheQueueIsServedAgain) {
  Semaphore sem(3);
  Log log;
  CancelContext never;
  CancelContext ctx = CancelContext::WithCancel(never);
  NamedWaiter holder(&log, "holder"), front(&log, "front"), back(&log, "back"), other(&log, "other");
  ASSERT_EQ(sem.Acquire(never, 2, &holder), Semaphore::Acquired::kNow);
  ASSERT_EQ(sem.Acquire(ctx, 2, &front), Semaphore::Acquired::kQueued);  // needs 2, 1 free
  ASSERT_EQ(sem.Acquire(never, 1, &back), Semaphore::Acquired::kQueued);
  ctx.Cancel(Error::Errno(EIO));
  // front left with "context canceled", and back got the slot it had been
  // kept from.
  EXPECT_EQ(log.events, (std::vector<std::string>{"front context canceled", "back granted"}));
  EXPECT_EQ(sem.held(), 3);
  // A wait that would have to queue under a cancelled context ends at once.
  EXPECT_EQ(sem.Acquire(ctx, 1, &other), Semaphore::Acquired::kCancelled);
  // ... but a free slot with an empty queue is granted without asking it.
  sem.Release(3);
  EXPECT_EQ(sem.Acquire(ctx, 1, &other), Semaphore::Acquired::kNow);
}

TEST(SemaphoreTest, GrantWinsOverLaterCancellation) {
  Semaphore sem(1);
  Log log;
  CancelContext never;
  CancelContext ctx = CancelContext::WithCancel(never);
  NamedWaiter holder(&log, "holder"), w(&log, "w");
  ASSERT_EQ(sem.Acquire(never, 1, &holder), Semaphore::Acquired::kNow);
  ASSERT_EQ(sem.Acquire(ctx, 1, &w), Semaphore::Acquired::kQueued);
  sem.Release(1);
  ctx.Cancel(Error::Errno(EIO));
  EXPECT_EQ(log.events, std::vector<std::string>{"w granted"});
  EXPECT_EQ(sem.held(), 1);
}

TEST(SemaphoreTest, CancellationRacingReleaseTellsEachWaiterOnce) {
  // Many rounds of a release and a cancellation on two threads: every
  // waiter hears exactly one answer, and granted slots add up.
  for (int round = 0; round < 200; ++round) {
    Semaphore sem(1);
    CancelContext never;
    CancelContext ctx = CancelContext::WithCancel(never);
    struct Counting final : Semaphore::Waiter {
      std::atomic<int>* granted;
      std::atomic<int>* cancelled;
      void Granted() override { ++*granted; }
      void Cancelled(Error) override { ++*cancelled; }
    };
    std::atomic<int> granted{0}, cancelled{0};
    Counting holder, waiters[8];
    holder.granted = &granted;
    holder.cancelled = &cancelled;
    ASSERT_EQ(sem.Acquire(never, 1, &holder), Semaphore::Acquired::kNow);
    for (auto& w : waiters) {
      w.granted = &granted;
      w.cancelled = &cancelled;
      ASSERT_EQ(sem.Acquire(ctx, 1, &w), Semaphore::Acquired::kQueued);
    }
    std::thread releaser([&] { sem.Release(1); });
    ctx.Cancel(Error::Errno(EIO));
    releaser.join();
    EXPECT_EQ(granted + cancelled, 8);
    EXPECT_LE(granted, 1);
    EXPECT_EQ(sem.held(), granted.load());
    EXPECT_EQ(sem.queued(), 0u);
  }
}

TEST(CancelContextTest, DerivedContextsAndCallbacks) {
  CancelContext never;
  EXPECT_FALSE(never.Cancelled());
  never.Cancel(Error::Errno(EIO));
  EXPECT_FALSE(never.Cancelled());
  EXPECT_TRUE(never.Err().ok());

  CancelContext parent = CancelContext::WithCancel(never);
  CancelContext child = CancelContext::WithCancel(parent);
  CancelContext sibling = CancelContext::WithCancel(parent);
  int calls = 0;
  EXPECT_TRUE(child.AddCallback(&calls, [&] { ++calls; }));
  EXPECT_TRUE(child.AddCallback(&calls, [&] { calls += 100; }));  // same key: ignored
  child.Cancel(Error::Errno(EIO));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(parent.Cancelled());  // cancellation never climbs
  EXPECT_FALSE(sibling.Cancelled());
  EXPECT_EQ(child.Err().text(), "context canceled");
  EXPECT_EQ(child.Cause().text(), "input/output error");
  EXPECT_FALSE(child.AddCallback(&calls, [&] { ++calls; }));

  parent.Cancel(Error::Errno(EPERM));
  EXPECT_TRUE(sibling.Cancelled());
  EXPECT_EQ(sibling.Cause().text(), "operation not permitted");
  EXPECT_EQ(child.Cause().text(), "input/output error");  // first cause stays
}

// One task of the group, as the copier runs its entries: a Job on the pool
// that reports its outcome to the group.
Job Member(TaskGroup* group, Error outcome) {
  group->Done(std::move(outcome));
  co_return;
}

Job RunGroup(TaskGroup* group, std::vector<Error> outcomes, Error* result, WorkerPool* pool) {
  for (auto& e : outcomes) {
    group->Add();
    pool->Schedule(Member(group, std::move(e)).handle());
  }
  *result = co_await group->Wait();
  pool->Finish();
}

TEST(TaskGroupTest, WaitsForAllAndKeepsTheFirstError) {
  WorkerPool pool(3);
  CancelContext never;
  TaskGroup group(never, &pool);
  Error result;
  std::vector<Error> outcomes(50);
  outcomes[10] = Error::Errno(EIO);
  RunCoroutine(RunGroup(&group, outcomes, &result, &pool).handle());
  pool.RunUntilFinished();
  EXPECT_EQ(result.text(), "input/output error");
  EXPECT_TRUE(group.context().Cancelled());
  EXPECT_LE(pool.threads_started(), 3u);
}

TEST(TaskGroupTest, EmptyGroupReturnsAtOnce) {
  WorkerPool pool(0);
  CancelContext never;
  TaskGroup group(never, &pool);
  Error result = Error::Errno(EIO);
  RunCoroutine(RunGroup(&group, {}, &result, &pool).handle());
  pool.RunUntilFinished();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(pool.threads_started(), 0u);
}

// A step that blocks its thread until another step has run, as a caller's
// hook may: with one runner allowed, the pool must let another in.
// A step that blocks its thread until another step has run, as a caller's
// hook may: with one runner allowed, the pool must let another in.
Job SetAndFinish(std::atomic<bool>* ran, std::atomic<int>* left, WorkerPool* pool) {
  ran->store(true);
  if (--*left == 0) pool->Finish();
  co_return;
}

Job BlockThenFinish(std::atomic<bool>* other_ran, std::atomic<int>* left, WorkerPool* pool) {
  while (!other_ran->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (--*left == 0) pool->Finish();
  co_return;
}

TEST(WorkerPoolTest, LetsAnotherRunnerInWhileTheRunnersAllWait) {
  WorkerPool pool(3, /*runners_at_first=*/1);
  std::atomic<bool> ran{false};
  std::atomic<int> left{2};
  pool.Schedule(BlockThenFinish(&ran, &left, &pool).handle());
  pool.Schedule(SetAndFinish(&ran, &left, &pool).handle());
  pool.RunUntilFinished();
  EXPECT_TRUE(ran.load());
  EXPECT_GE(pool.threads_started(), 1u);
}

}  // namespace
}  // namespace treecopy
