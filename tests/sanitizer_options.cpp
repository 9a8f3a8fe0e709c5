// Defaults for the sanitizer builds of the tests: stop at the first report,
// and let an impossible allocation fail the way it does without a sanitizer
// (the copier must turn it into an error value); a test forks a child that
// starts threads.
extern "C" const char* __asan_default_options() { return "halt_on_error=1:detect_leaks=1:allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1:die_after_fork=0";
}
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
