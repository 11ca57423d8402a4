/*
 * Opens libpulse at run time and defines the pa_* functions listed below under their own names, so
 * that the backend's calls reach the opened library through a table. The list is expanded twice:
 * inside Functions it makes the table, and at the end of the file it makes the definitions that
 * are given that table. All threads share the one table, which is filled the first time
 * functions() runs. The backend choice asks clientLibraryLoaded() before it takes the server's
 * lock, since taking the lock already calls into libpulse.
 */
#include "platform/pulse/client_library.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <string>

#include "platform/loader/client_library.h"

// Every libpulse function the backend calls, listed as
// platform/loader/client_library.h describes.
#define BTE_PULSE_FUNCTIONS(F)                                                                                        \
    F(pa_channel_map*, pa_channel_map_init_stereo, (pa_channel_map* m), (m))                                          \
    F(int, pa_context_connect, (pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api), \
      (c, server, flags, api))                                                                                        \
    F(void, pa_context_disconnect, (pa_context* c), (c))                                                              \
    F(int, pa_context_errno, (const pa_context* c), (c))                                                              \
    F(pa_operation*, pa_context_get_server_info, (pa_context* c, pa_server_info_cb_t cb, void* userdata),             \
      (c, cb, userdata))                                                                                              \
    F(pa_operation*, pa_context_get_sink_info_by_name,                                                                \
      (pa_context* c, const char* name, pa_sink_info_cb_t cb, void* userdata), (c, name, cb, userdata))               \
    F(pa_operation*, pa_context_get_sink_info_list, (pa_context* c, pa_sink_info_cb_t cb, void* userdata),            \
      (c, cb, userdata))                                                                                              \
    F(pa_operation*, pa_context_get_source_info_by_name,                                                              \
      (pa_context* c, const char* name, pa_source_info_cb_t cb, void* userdata), (c, name, cb, userdata))             \
    F(pa_context_state_t, pa_context_get_state, (const pa_context* c), (c))                                           \
    F(pa_operation*, pa_context_load_module,                                                                          \
      (pa_context* c, const char* name, const char* argument, pa_context_index_cb_t cb, void* userdata),              \
      (c, name, argument, cb, userdata))                                                                              \
    F(pa_context*, pa_context_new_with_proplist, (pa_mainloop_api* api, const char* name, const pa_proplist* p),      \
      (api, name, p))                                                                                                 \
    F(pa_time_event*, pa_context_rttime_new,                                                                          \
      (const pa_context* c, pa_usec_t usec, pa_time_event_cb_t cb, void* userdata), (c, usec, cb, userdata))          \
    F(pa_operation*, pa_context_set_default_sink,                                                                     \
      (pa_context* c, const char* name, pa_context_success_cb_t cb, void* userdata), (c, name, cb, userdata))         \
    F(pa_operation*, pa_context_set_sink_volume_by_name,                                                              \
      (pa_context* c, const char* name, const pa_cvolume* volume, pa_context_success_cb_t cb, void* userdata),        \
      (c, name, volume, cb, userdata))                                                                                \
    F(void, pa_context_set_state_callback, (pa_context* c, pa_context_notify_cb_t cb, void* userdata),                \
      (c, cb, userdata))                                                                                              \
    F(pa_operation*, pa_context_unload_module,                                                                        \
      (pa_context* c, uint32_t index, pa_context_success_cb_t cb, void* userdata), (c, index, cb, userdata))          \
    F(void, pa_context_unref, (pa_context* c), (c))                                                                   \
    F(pa_volume_t, pa_cvolume_max, (const pa_cvolume* v), (v))                                                        \
    F(pa_cvolume*, pa_cvolume_scale, (pa_cvolume* v, pa_volume_t max), (v, max))                                      \
    F(pa_cvolume*, pa_cvolume_set, (pa_cvolume* v, unsigned channels, pa_volume_t volume), (v, channels, volume))     \
    F(int, pa_cvolume_valid, (const pa_cvolume* v), (v))                                                              \
    F(void, pa_operation_cancel, (pa_operation* o), (o))                                                              \
    F(pa_operation_state_t, pa_operation_get_state, (const pa_operation* o), (o))                                     \
    F(void, pa_operation_set_state_callback, (pa_operation* o, pa_operation_notify_cb_t cb, void* userdata),          \
      (o, cb, userdata))                                                                                              \
    F(void, pa_operation_unref, (pa_operation* o), (o))                                                               \
    F(void, pa_proplist_free, (pa_proplist* p), (p))                                                                  \
    F(const char*, pa_proplist_gets, (const pa_proplist* p, const char* key), (p, key))                               \
    F(pa_proplist*, pa_proplist_new, (void), ())                                                                      \
    F(int, pa_proplist_sets, (pa_proplist* p, const char* key, const char* value), (p, key, value))                   \
    F(pa_usec_t, pa_rtclock_now, (void), ())                                                                          \
    F(int, pa_stream_connect_playback,                                                                                \
      (pa_stream* s, const char* device, const pa_buffer_attr* attr, pa_stream_flags_t flags,                         \
       const pa_cvolume* volume, pa_stream* syncStream),                                                              \
      (s, device, attr, flags, volume, syncStream))                                                                   \
    F(int, pa_stream_connect_record,                                                                                  \
      (pa_stream* s, const char* device, const pa_buffer_attr* attr, pa_stream_flags_t flags),                        \
      (s, device, attr, flags))                                                                                       \
    F(int, pa_stream_disconnect, (pa_stream* s), (s))                                                                 \
    F(int, pa_stream_drop, (pa_stream* s), (s))                                                                       \
    F(pa_operation*, pa_stream_flush, (pa_stream* s, pa_stream_success_cb_t cb, void* userdata), (s, cb, userdata))   \
    F(const pa_buffer_attr*, pa_stream_get_buffer_attr, (pa_stream* s), (s))                                          \
    F(pa_context*, pa_stream_get_context, (const pa_stream* s), (s))                                                  \
    F(pa_stream_state_t, pa_stream_get_state, (const pa_stream* s), (s))                                              \
    F(const pa_timing_info*, pa_stream_get_timing_info, (pa_stream* s), (s))                                          \
    F(pa_stream*, pa_stream_new,                                                                                      \
      (pa_context* c, const char* name, const pa_sample_spec* spec, const pa_channel_map* map), (c, name, spec, map)) \
    F(int, pa_stream_peek, (pa_stream* s, const void** data, size_t* bytes), (s, data, bytes))                        \
    F(void, pa_stream_set_read_callback, (pa_stream* s, pa_stream_request_cb_t cb, void* userdata),                   \
      (s, cb, userdata))                                                                                              \
    F(void, pa_stream_set_state_callback, (pa_stream* s, pa_stream_notify_cb_t cb, void* userdata),                   \
      (s, cb, userdata))                                                                                              \
    F(void, pa_stream_set_write_callback, (pa_stream* s, pa_stream_request_cb_t cb, void* userdata),                  \
      (s, cb, userdata))                                                                                              \
    F(void, pa_stream_set_underflow_callback, (pa_stream* s, pa_stream_notify_cb_t cb, void* userdata),               \
      (s, cb, userdata))                                                                                              \
    F(void, pa_stream_unref, (pa_stream* s), (s))                                                                     \
    F(pa_operation*, pa_stream_update_sample_rate,                                                                    \
      (pa_stream* s, uint32_t rate, pa_stream_success_cb_t cb, void* userdata), (s, rate, cb, userdata))              \
    F(pa_operation*, pa_stream_update_timing_info, (pa_stream* s, pa_stream_success_cb_t cb, void* userdata),         \
      (s, cb, userdata))                                                                                              \
    F(size_t, pa_stream_writable_size, (const pa_stream* s), (s))                                                     \
    F(int, pa_stream_write,                                                                                           \
      (pa_stream* s, const void* data, size_t bytes, pa_free_cb_t freeCb, int64_t offset, pa_seek_mode_t seek),       \
      (s, data, bytes, freeCb, offset, seek))                                                                         \
    F(const char*, pa_strerror, (int error), (error))                                                                 \
    F(void, pa_threaded_mainloop_free, (pa_threaded_mainloop* m), (m))                                                \
    F(pa_mainloop_api*, pa_threaded_mainloop_get_api, (pa_threaded_mainloop* m), (m))                                 \
    F(void, pa_threaded_mainloop_lock, (pa_threaded_mainloop* m), (m))                                                \
    F(pa_threaded_mainloop*, pa_threaded_mainloop_new, (void), ())                                                    \
    F(void, pa_threaded_mainloop_signal, (pa_threaded_mainloop* m, int waitForAccept), (m, waitForAccept))            \
    F(int, pa_threaded_mainloop_start, (pa_threaded_mainloop* m), (m))                                                \
    F(void, pa_threaded_mainloop_stop, (pa_threaded_mainloop* m), (m))                                                \
    F(void, pa_threaded_mainloop_unlock, (pa_threaded_mainloop* m), (m))                                              \
    F(void, pa_threaded_mainloop_wait, (pa_threaded_mainloop* m), (m))

namespace pulse {
namespace {

// The .0 belongs to the name: it is the library's ABI number and has to fit the headers included
// above, from which the function types come. The plain libpulse.so usually comes with the
// development package only, so it can be absent on a machine that has this one.
constexpr char kSoname[] = "libpulse.so.0";

// The opened library's functions, typed as its headers declare them. Written
// once, under the guard of the function-local static that holds them, and
// only read after it; every thread that calls through them has passed that
// guard, so no further ordering is needed.
struct Functions {
    // The whole struct comes from this one expansion, including the loaded flag that
    // clientLibraryLoaded() reads. To call a further pa_* function, add it to the list, and both
    // table and forward follow. Each entry is also a demand: a libpulse that lacks a single listed
    // function counts as not loaded, and the backend is then not available at all. What the
    // headers define inline, such as PA_CONTEXT_IS_GOOD, and calls through pa_mainloop_api's own
    // pointers, such as time_free, need no entry.
    BTE_LOADER_TABLE(BTE_PULSE_FUNCTIONS)
};

// Hands out the one table by reference, opening the library on the first call. A table at
// namespace scope would instead be filled at program start, even in a run that never considers the
// pulse backend, and in no fixed order against the statics of other files. Callers neither own nor
// free it.
const Functions& functions()
{
    // Threads that arrive together wait here until the first has completed the table. A failed
    // opening is kept just like a successful one, so a libpulse installed while the process runs
    // is not noticed before the next start. The table also outlasts the exit hook in
    // connection.cpp, which still calls pa_* functions: the hook is registered only once a context
    // is ready, thus after this static was made, and exit undoes the two in reverse order.
    static const Functions opened = loader::openTable<Functions>(kSoname, "pulse");
    return opened;
}

}  // namespace

// isAvailable() in server_backend.h asks this before it constructs a ServerLock, and the order
// matters: the lock's constructor calls pa_threaded_mainloop_new(), itself one of the forwards
// below. On false the check ends there, with no main loop made. True says nothing about a server:
// the library can be present with none running, which serverAnswers() finds out next.
bool clientLibraryLoaded()
{
    // Asking is also what opens the library, since the flag is read through functions(); there is
    // no separate step to call first.
    return functions().loaded;
}

}  // namespace pulse

// An entry of the list passes four arguments, while BTE_LOADER_FORWARD takes the table and the
// library's name as well, so this adapter puts those two in front. For pa_rtclock_now the four are
// pa_usec_t, pa_rtclock_now, (void) and (), which makes six in all. The parentheses keep inner
// commas from splitting an argument, so pa_stream_write with its six parameters still passes four.
#define BTE_PULSE_FORWARD(...) BTE_LOADER_FORWARD(pulse::functions(), pulse::kSoname, __VA_ARGS__)
// This has to stand at global scope, where libpulse's headers declare the functions: inside
// namespace pulse it would define different ones, such as pulse::pa_stream_write, and leave the
// global names undefined. That is why the adapter qualifies functions() and kSoname with pulse. It
// also has to stay in this file, as both sit in an unnamed namespace that no other file can reach.
BTE_PULSE_FUNCTIONS(BTE_PULSE_FORWARD)
#undef BTE_PULSE_FORWARD
