// Compiled into every target of a ThreadSanitizer build; the runtime reads the executable's copy
// at start-up, before any plug-in is loaded.
//
// glibc keeps the time-zone state that mktime, localtime_r and tzset share under a lock of its own,
// which ThreadSanitizer cannot see (glibc is not instrumented). Two threads converting local times
// at once (the console's refresh and the hub's check, say) are then reported as a race on the
// saved TZ string inside tzset_internal, which glibc's lock orders.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:tzset_internal\n";
}
