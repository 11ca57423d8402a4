/*
 * Loads libpipewire at run time and supplies its C functions to the rest of the backend from one
 * list. The list is expanded for the table's slots, for their resolution by name and for the
 * global functions that call through them. Whichever comes first, a question to
 * clientLibraryLoaded or a call to a forward, opens the library and initialises it; the outcome
 * then stands for the rest of the process. After a failure the table stays empty and a forward
 * aborts, so clientLibraryLoaded has to be asked before other pw_ calls.
 */
#include "platform/pipewire/client_library.h"

#include <pipewire/pipewire.h>

#include <string>

#include "platform/loader/client_library.h"

// Every libpipewire function the backend calls, listed as
// platform/loader/client_library.h describes.
#define BTE_PIPEWIRE_FUNCTIONS(F)                                                                                  \
    F(void, pw_init, (int* argc, char** argv[]), (argc, argv))                                                     \
    F(pw_context*, pw_context_new, (pw_loop * loop, pw_properties * properties, size_t userDataSize),              \
      (loop, properties, userDataSize))                                                                            \
    F(void, pw_context_destroy, (pw_context * context), (context))                                                 \
    F(pw_data_loop*, pw_context_get_data_loop, (pw_context * context), (context))                                  \
    F(pw_loop*, pw_data_loop_get_loop, (pw_data_loop * loop), (loop))                                              \
    F(pw_core*, pw_context_connect, (pw_context * context, pw_properties * properties, size_t userDataSize),       \
      (context, properties, userDataSize))                                                                         \
    F(int, pw_core_disconnect, (pw_core * core), (core))                                                           \
    F(pw_properties*, pw_properties_new_string, (const char* args), (args))                                        \
    F(int, pw_properties_set, (pw_properties * properties, const char* key, const char* value),                    \
      (properties, key, value))                                                                                    \
    F(void, pw_proxy_add_object_listener,                                                                          \
      (pw_proxy * proxy, spa_hook * listener, const void* funcs, void* data), (proxy, listener, funcs, data))      \
    F(void, pw_proxy_add_listener,                                                                                 \
      (pw_proxy * proxy, spa_hook * listener, const pw_proxy_events* events, void* data),                          \
      (proxy, listener, events, data))                                                                             \
    F(void, pw_proxy_destroy, (pw_proxy * proxy), (proxy))                                                         \
    F(pw_stream*, pw_stream_new, (pw_core * core, const char* name, pw_properties* props), (core, name, props))    \
    F(void, pw_stream_destroy, (pw_stream * stream), (stream))                                                     \
    F(void, pw_stream_add_listener,                                                                                \
      (pw_stream * stream, spa_hook * listener, const pw_stream_events* events, void* data),                       \
      (stream, listener, events, data))                                                                            \
    F(int, pw_stream_connect,                                                                                      \
      (pw_stream * stream, enum spa_direction direction, uint32_t targetId, enum pw_stream_flags flags,            \
       const spa_pod** params, uint32_t paramCount),                                                               \
      (stream, direction, targetId, flags, params, paramCount))                                                    \
    F(int, pw_stream_disconnect, (pw_stream * stream), (stream))                                                   \
    F(pw_buffer*, pw_stream_dequeue_buffer, (pw_stream * stream), (stream))                                        \
    F(int, pw_stream_queue_buffer, (pw_stream * stream, pw_buffer * buffer), (stream, buffer))                     \
    F(int, pw_stream_update_params, (pw_stream * stream, const spa_pod** params, uint32_t paramCount),            \
      (stream, params, paramCount))                                                                                \
    F(uint32_t, pw_stream_get_node_id, (pw_stream * stream), (stream))                                             \
    F(enum pw_stream_state, pw_stream_get_state, (pw_stream * stream, const char** error), (stream, error))        \
    F(int, pw_stream_get_time_n, (pw_stream * stream, pw_time * time, size_t size), (stream, time, size))          \
    F(int, pw_stream_flush, (pw_stream * stream, bool drain), (stream, drain))                                     \
    /* One control per call: the list the library reads ends with our 0. */                                        \
    F(int, pw_stream_set_control, (pw_stream * stream, uint32_t id, uint32_t valueCount, float* values, ...),     \
      (stream, id, valueCount, values, 0))                                                                         \
    F(pw_thread_loop*, pw_thread_loop_new, (const char* name, const spa_dict* props), (name, props))               \
    F(void, pw_thread_loop_destroy, (pw_thread_loop * loop), (loop))                                               \
    F(int, pw_thread_loop_start, (pw_thread_loop * loop), (loop))                                                  \
    F(void, pw_thread_loop_stop, (pw_thread_loop * loop), (loop))                                                  \
    F(void, pw_thread_loop_lock, (pw_thread_loop * loop), (loop))                                                  \
    F(void, pw_thread_loop_unlock, (pw_thread_loop * loop), (loop))                                                \
    F(void, pw_thread_loop_signal, (pw_thread_loop * loop, bool waitForAccept), (loop, waitForAccept))             \
    F(int, pw_thread_loop_timed_wait_full, (pw_thread_loop * loop, timespec * abstime), (loop, abstime))      \
    F(int, pw_thread_loop_get_time, (pw_thread_loop * loop, timespec * abstime, int64_t timeout),                  \
      (loop, abstime, timeout))                                                                                    \
    F(pw_loop*, pw_thread_loop_get_loop, (pw_thread_loop * loop), (loop))

namespace pipewire {
namespace {

// Also the name shown in the log line when loading fails and in the message a forward prints
// before it aborts.
constexpr char kSoname[] = "libpipewire-0.3.so.0";

// The opened library's functions, typed as its headers declare them. Written
// once, under the guard of the function-local static that holds them, and
// only read after it; every thread that calls through them has passed that
// guard, so no further ordering is needed.
struct Functions {
    // Each slot has the name of its function: decltype(&::name) takes the type from the global
    // declaration, while inside resolveAll the plain name means the member to be filled. The
    // resolution is one chain of && and stops at the first function not found.
    BTE_LOADER_TABLE(BTE_PIPEWIRE_FUNCTIONS)
};

// Runs inside the initialiser of the static in functions(). The initialisation must therefore go
// through the slot, functions.pw_init: the global pw_init is a forward that would call functions()
// again while its static is still being made, which C++ leaves undefined.
Functions open()
{
    // Comes back either complete or empty, with the failure already logged, so loaded is the only
    // thing left to test.
    Functions functions = loader::openTable<Functions>(kSoname, "pipewire");
    if (functions.loaded) {
        // Once per process: the library finds its plugins and reads its
        // environment here.
        functions.pw_init(nullptr, nullptr);
    }
    // An empty table is returned and kept like a full one, so a failed load is not tried again in
    // this process.
    return functions;
}

// The reference stays good for the whole process: the table holds only pointers and a flag, so
// nothing is destroyed at exit.
const Functions& functions()
{
    // Threads that arrive during the first call wait here until open() returns, so none can use a
    // slot before pw_init has run.
    static const Functions opened = open();
    return opened;
}

}  // namespace

bool clientLibraryLoaded()
{
    // The flag is set only after every slot is filled. If the library lacks just
    // pw_stream_get_time_n, for example, the slots found before it are discarded too and the
    // answer is false.
    return functions().loaded;
}

}  // namespace pipewire

// Each list line arrives as four arguments, because the commas inside its parentheses do not split
// it. The line for pw_core_disconnect becomes a function that fetches that slot, aborts if it is
// null and otherwise returns function(core).
#define BTE_PIPEWIRE_FORWARD(...) BTE_LOADER_FORWARD(pipewire::functions(), pipewire::kSoname, __VA_ARGS__)
// The data thread's callbacks call these too, at the cost of the static's guard and a null test.
// Loading cannot fall on that thread, since the stream being served was itself made through a
// forward.
BTE_PIPEWIRE_FUNCTIONS(BTE_PIPEWIRE_FORWARD)
#undef BTE_PIPEWIRE_FORWARD
