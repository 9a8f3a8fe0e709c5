# The treecopy image: the static treecopy at /treecopy and an application's
# files at /app/static, nothing else (no shell, no libc). As the init
# container of a pod it fills a shared volume with those files:
#   treecopy -a /app/static/. /shared/
# (examples/kubernetes/pod-treecopy.yaml).
#
# Build context (scripts/pod-demo lays it out):
#   treecopy          the program built with -DKELVARIN_STATIC=ON
#   app-static.tar    the application's tree as a folder named static. A tar
#                     archive carries what a plain COPY does not: owners,
#                     named pipes, every mode bit, and the time of the folder
#                     itself. Make it with
#                       tar --format=posix --numeric-owner -C PARENT -cf app-static.tar static
FROM scratch
ADD app-static.tar /app/
COPY treecopy /treecopy
ENTRYPOINT ["/treecopy"]
CMD ["--help"]
