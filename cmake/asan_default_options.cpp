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
