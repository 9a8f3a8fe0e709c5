# The pod demo's main container: Debian's static busybox and nothing else.
# Build context: busybox (from the busybox-static package, /bin/busybox).
FROM scratch
COPY busybox /bin/busybox
ENTRYPOINT ["/bin/busybox"]
CMD ["sh"]
