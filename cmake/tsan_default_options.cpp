// Compiled into every target of a ThreadSanitizer build; the runtime reads the executable's copy
// at start-up, before any plug-in is loaded.
//
// glibc keeps the time-zone state that mktime, localtime_r and tzset share under a lock of its own,
// which ThreadSanitizer cannot see (glibc is not instrumented). Two threads converting local times
// at once (the console's refresh and the hub's check, say) are then reported as a race on the
// saved TZ string inside tzset_internal, which glibc's lock orders.
//
// libnats 3.4 reads a TLS connection to NATS (SSL_read on its reader thread) while its flusher
// writes to it (SSL_write on the same SSL object), each under a lock of its own; later releases
// hold one lock around both. OpenSSL is not instrumented either, so that shows as races on the
// connection's record buffers and on OpenSSL's own locks, in frames of libssl and libcrypto only.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:tzset_internal\n"
         "race:libssl.so.3\n"
         "race:libcrypto.so.3\n";
}
