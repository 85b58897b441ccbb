// Compiled into every target of an AddressSanitizer build; the runtime reads the executable's copy
// at start-up, before any plug-in is loaded.
//
// GCC 12's runtime intercepts __tls_get_addr and, for a dynamic TLS block that happens to start at
// a certain offset into a page, takes the two words before it for a header that glibc has not
// written since 2.25. LeakSanitizer's exit-time scan then reads a garbage range and its tracer dies
// ("Tracer caught signal 11"), failing a run that leaked nothing. Dynamic TLS blocks are heap
// blocks reachable from the thread's DTV, so the leak check still sees what they point to.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}

// libnats 3.4 (Debian 12) formats the name of a JetStream consumer into its error text while
// deleting the consumer, and its ordered-consumer reset may free that name on another of its
// threads first: destroying a key-value watcher just after the NATS server came back then reads a
// freed string inside the library's own vsnprintf. The report is suppressed for that one
// function of the library; a read of our memory through any other libnats call is still reported.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_suppressions() {
  return "interceptor_via_fun:nats_setErrorReal\n";
}
