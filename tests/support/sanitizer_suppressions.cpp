// What a sanitizer is not to report in our test binaries.
//
// The sound server's client library is not built with ThreadSanitizer, so the
// ordering its threads keep through its own atomics is invisible to it and
// the library's mutexes look raced where they are not. Only the library's own
// mutex lock is matched: a race in our code that merely calls into the library
// (or is called back by it) still reports.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions()
{
    return "race:pa_mutex_lock\n";
}
