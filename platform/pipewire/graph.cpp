#include "platform/pipewire/graph.h"

#include <pipewire/extensions/metadata.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>
#include <spa/param/props.h>
#include <spa/node/io.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/utils/json.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "platform/pipewire/pipewire.h"
#include "platform/pulse/ring.h"

namespace pipewire {

namespace {

constexpr char kDefaultSinkKey[] = "default.audio.sink";
constexpr char kConfiguredSinkKey[] = "default.configured.audio.sink";
// The session manager follows a new configured default within a few
// milliseconds; a missing one (no session manager) must not hold us long.
constexpr int kDefaultFollowTimeoutMs = 1000;
// No node has more channels than this (SPA's own limit); a longer array
// from the daemon is cut.
constexpr uint32_t kMaxChannels = SPA_AUDIO_MAX_CHANNELS;

struct NodeEntry {
    uint32_t id = 0;
    uint64_t serial = 0;
    std::string name;
    std::string description;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    std::vector<float> volumes;  // empty until the daemon has told us
};

// The connection record. The loop is made on first use and lives until
// disconnect(); the record itself is never freed, so that a host still
// playing while the process ends finds nothing freed under it.
struct Graph {
    std::mutex hostCalls;  // one host call at a time (see GraphLock)
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    bool lost = false;
    // The sequence numbers of the last core syncs the daemon has answered:
    // the streams make syncs of their own, whose answers come in between.
    static constexpr size_t kRecentDone = 32;
    int recentDone[kRecentDone] = {};
    size_t doneCount = 0;
    int holders = 0;

    std::map<uint32_t, std::unique_ptr<NodeEntry>> sinks;

    pw_proxy* metadata = nullptr;
    uint32_t metadataId = SPA_ID_INVALID;
    spa_hook metadataListener{};
    std::string defaultSink;
    std::string configuredSink;

    pw_stream* virtualStream = nullptr;
    spa_hook virtualListener{};
    DriverWatch virtualClock;
    // The attached ring, as host calls see it, and as the virtual node's
    // process callback does: the data thread's copy changes only on the data
    // thread, so a ring detached is one no callback writes into any more.
    pulse::CaptureRing* ring = nullptr;
    pulse::CaptureRing* dataRing = nullptr;
    // Its channel volumes, as the stream reports them. The daemon would
    // have to ask this very process for them, so they are never asked for
    // through the registry.
    std::vector<float> virtualVolumes;

    struct Watch {
        uint32_t nodeId;
        void (*gone)(void*);
        void* data;
    };
    std::vector<Watch> watches;
};

Graph& graph()
{
    static Graph* const instance = new Graph;
    return *instance;
}

// ---- What the daemon tells us ----------------------------------------------

// The "name" of a metadata value such as {"name":"alsa_output.pci"}; empty
// when the value is not of that shape. The value is outside input: spa_json
// reads it within its length, and a name too long for the buffer counts as
// none.
std::string nameInJson(const char* value)
{
    if (value == nullptr) {
        return {};
    }
    spa_json outer;
    spa_json object;
    spa_json_init(&outer, value, std::strlen(value));
    if (spa_json_enter_object(&outer, &object) <= 0) {
        return {};
    }
    char key[64];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        if (std::strcmp(key, "name") == 0) {
            char name[1024];
            if (spa_json_get_string(&object, name, sizeof name) > 0) {
                return name;
            }
            return {};
        }
        const char* skipped;
        if (spa_json_next(&object, &skipped) <= 0) {
            break;
        }
    }
    return {};
}

int onMetadataProperty(void*, uint32_t subject, const char* key, const char*, const char* value)
{
    Graph& g = graph();
    if (subject != PW_ID_CORE) {
        return 0;
    }
    if (key == nullptr) {  // everything cleared
        g.defaultSink.clear();
        g.configuredSink.clear();
    } else if (std::strcmp(key, kDefaultSinkKey) == 0) {
        g.defaultSink = nameInJson(value);
    } else if (std::strcmp(key, kConfiguredSinkKey) == 0) {
        g.configuredSink = nameInJson(value);
    }
    wakeWaiters();
    return 0;
}

// Zeroed first: the events we do not handle stay null.
pw_metadata_events makeMetadataEvents()
{
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = onMetadataProperty;
    return events;
}
const pw_metadata_events kMetadataEvents = makeMetadataEvents();

void onNodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param)
{
    auto& node = *static_cast<NodeEntry*>(data);
    if (id != SPA_PARAM_Props || param == nullptr || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) {
        return;
    }
    const spa_pod_prop* prop =
        spa_pod_find_prop(param, nullptr, SPA_PROP_channelVolumes);
    if (prop == nullptr) {
        return;  // another of the node's Props objects
    }
    float values[kMaxChannels];
    uint32_t count = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, values, kMaxChannels);
    if (count == 0) {
        return;
    }
    node.volumes.assign(values, values + count);
    wakeWaiters();
}

// Zeroed first: the events we do not handle stay null.
pw_node_events makeNodeEvents()
{
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.param = onNodeParam;
    return events;
}
const pw_node_events kNodeEvents = makeNodeEvents();

const char* lookup(const spa_dict* props, const char* key)
{
    return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

void onGlobal(void*, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
{
    Graph& g = graph();
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
        if (mediaClass == nullptr || std::strcmp(mediaClass, "Audio/Sink") != 0) {
            return;
        }
        auto node = std::make_unique<NodeEntry>();
        node->id = id;
        const char* serial = lookup(props, PW_KEY_OBJECT_SERIAL);
        node->serial = serial != nullptr ? std::strtoull(serial, nullptr, 10) : id;
        const char* name = lookup(props, PW_KEY_NODE_NAME);
        node->name = name != nullptr ? name : "";
        const char* description = lookup(props, PW_KEY_NODE_DESCRIPTION);
        if (description == nullptr) {
            description = lookup(props, PW_KEY_NODE_NICK);
        }
        node->description = description != nullptr ? description : node->name;
        bool ours = g.virtualStream != nullptr && pw_stream_get_node_id(g.virtualStream) == id;
        if (!ours) {
            node->proxy =
                static_cast<pw_proxy*>(pw_registry_bind(g.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        }
        if (node->proxy != nullptr) {
            pw_proxy_add_object_listener(node->proxy, &node->listener, &kNodeEvents, node.get());
            uint32_t ids[] = {SPA_PARAM_Props};
            pw_node_subscribe_params(reinterpret_cast<pw_node*>(node->proxy), ids, 1);
        }
        g.sinks[id] = std::move(node);
        wakeWaiters();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const char* metadataName = lookup(props, PW_KEY_METADATA_NAME);
        if (metadataName == nullptr || std::strcmp(metadataName, "default") != 0 || g.metadata != nullptr) {
            return;
        }
        g.metadata = static_cast<pw_proxy*>(
            pw_registry_bind(g.registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (g.metadata != nullptr) {
            g.metadataId = id;
            pw_proxy_add_object_listener(g.metadata, &g.metadataListener, &kMetadataEvents, nullptr);
        }
        wakeWaiters();
    }
}

void dropNode(NodeEntry& node)
{
    if (node.proxy != nullptr) {
        spa_hook_remove(&node.listener);
        pw_proxy_destroy(node.proxy);
        node.proxy = nullptr;
    }
}

void dropMetadata()
{
    Graph& g = graph();
    if (g.metadata != nullptr) {
        spa_hook_remove(&g.metadataListener);
        pw_proxy_destroy(g.metadata);
        g.metadata = nullptr;
    }
    g.metadataId = SPA_ID_INVALID;
    g.defaultSink.clear();
    g.configuredSink.clear();
}

void onGlobalRemove(void*, uint32_t id)
{
    Graph& g = graph();
    auto found = g.sinks.find(id);
    if (found != g.sinks.end()) {
        dropNode(*found->second);
        g.sinks.erase(found);
    }
    if (id == g.metadataId) {
        dropMetadata();
    }
    // Copied first: a callback may end its own watch.
    std::vector<Graph::Watch> watches = g.watches;
    for (const Graph::Watch& watch : watches) {
        if (watch.nodeId == id) {
            watch.gone(watch.data);
        }
    }
    wakeWaiters();
}

// Zeroed first: the events we do not handle stay null.
pw_registry_events makeRegistryEvents()
{
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = onGlobal;
    events.global_remove = onGlobalRemove;
    return events;
}
const pw_registry_events kRegistryEvents = makeRegistryEvents();

void onCoreDone(void*, uint32_t id, int seq)
{
    if (id == PW_ID_CORE) {
        Graph& g = graph();
        g.recentDone[g.doneCount % Graph::kRecentDone] = seq;
        ++g.doneCount;
        wakeWaiters();
    }
}

void onCoreError(void*, uint32_t id, int, int res, const char* message)
{
    Graph& g = graph();
    if (id == PW_ID_CORE && res == -EPIPE) {
        if (!g.lost) {
            debugPrintf("the daemon went away: %s", message != nullptr ? message : "");
        }
        g.lost = true;
    } else {
        debugPrintf("daemon error on object %u: %s (%d)", id, message != nullptr ? message : "", res);
    }
    wakeWaiters();
}

// Zeroed first: the events we do not handle stay null.
pw_core_events makeCoreEvents()
{
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = onCoreDone;
    events.error = onCoreError;
    return events;
}
const pw_core_events kCoreEvents = makeCoreEvents();

// ---- The virtual node --------------------------------------------------------

// Data thread.
void onVirtualProcess(void*)
{
    Graph& g = graph();
    pw_buffer* buffer;
    while ((buffer = pw_stream_dequeue_buffer(g.virtualStream)) != nullptr) {
        spa_buffer* samples = buffer->buffer;
        if (samples->n_datas > 0) {
            const spa_data& data = samples->datas[0];
            // The chunk's offset and size come from the daemon: kept within
            // the mapped memory before anything is read.
            if (data.data != nullptr && data.chunk != nullptr) {
                uint32_t offset = std::min(data.chunk->offset, data.maxsize);
                uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
                if (g.dataRing != nullptr) {
                    g.dataRing->write(static_cast<const uint8_t*>(data.data) + offset, size);
                }
            }
        }
        pw_stream_queue_buffer(g.virtualStream, buffer);
    }
    g.virtualClock.noteCycle();
}

void onVirtualState(void*, pw_stream_state, pw_stream_state state, const char* error)
{
    if (state == PW_STREAM_STATE_ERROR) {
        debugPrintf("the virtual node failed: %s", error != nullptr ? error : "");
    }
    wakeWaiters();
}

void onVirtualIoChanged(void*, uint32_t id, void* area, uint32_t size)
{
    onDataThread([=] { graph().virtualClock.setArea(id, area, size); });
}

void onVirtualControl(void*, uint32_t id, const pw_stream_control* control)
{
    if (id != SPA_PROP_channelVolumes || control == nullptr || control->values == nullptr) {
        return;
    }
    uint32_t count = std::min(control->n_values, kMaxChannels);
    graph().virtualVolumes.assign(control->values, control->values + count);
    wakeWaiters();
}

// Zeroed first: the events we do not handle stay null.
pw_stream_events makeVirtualEvents()
{
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onVirtualState;
    events.control_info = onVirtualControl;
    events.io_changed = onVirtualIoChanged;
    events.process = onVirtualProcess;
    return events;
}
const pw_stream_events kVirtualEvents = makeVirtualEvents();

uint32_t virtualNodeId()
{
    Graph& g = graph();
    return g.virtualStream != nullptr ? pw_stream_get_node_id(g.virtualStream) : SPA_ID_INVALID;
}

// A sink node of class Audio/Sink that lives exactly as long as our
// connection: when the process ends, however it ends, the daemon removes it
// and the session manager moves its applications to the default before it.
// It takes the stream format and lets the graph convert everything else to
// it; its channel volumes are applied before its input reaches us.
bool makeVirtualNode()
{
    Graph& g = graph();
    pw_properties* props = pw_properties_new_string("");
    if (props == nullptr) {
        return false;
    }
    pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Audio");
    pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Capture");
    pw_properties_set(props, PW_KEY_MEDIA_CLASS, "Audio/Sink");
    pw_properties_set(props, PW_KEY_NODE_NAME, kVirtualNodeName);
    pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, kVirtualNodeDescription);
    pw_properties_set(props, PW_KEY_NODE_GROUP, kNodeGroup);
    pw_properties_set(props, PW_KEY_NODE_LATENCY, "441/44100");
    g.virtualStream = pw_stream_new(g.core, kVirtualNodeDescription, props);
    if (g.virtualStream == nullptr) {
        debugPrintf("could not make the virtual node: %s", std::strerror(errno));
        return false;
    }
    pw_stream_add_listener(g.virtualStream, &g.virtualListener, &kVirtualEvents, nullptr);

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_S16_LE;
    format.rate = platform::kStreamSampleRate;
    format.channels = platform::kStreamChannels;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    // Every application's sound passes through this node: its callback runs
    // in the graph's own cycle, on the data thread, so that a busy loop
    // thread cannot make it miss one.
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                              PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(g.virtualStream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
        debugPrintf("could not connect the virtual node");
        return false;
    }
    // What the engine adds between this node and the sink it plays on goes
    // into the graph's latency, so that a player asking how late its sound
    // is heard (to keep lips in sync) hears the truth.
    // The latency of what lies downstream of the node's input port, as the
    // graph sums it along the links from an application's stream.
    spa_latency_info latency = SPA_LATENCY_INFO(SPA_DIRECTION_INPUT);
    latency.min_ns = kAddedLatencyNs;
    latency.max_ns = kAddedLatencyNs;
    spa_pod_builder latencyBuilder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* latencyParams[] = {spa_latency_build(&latencyBuilder, SPA_PARAM_Latency, &latency)};
    pw_stream_update_params(g.virtualStream, latencyParams, 1);
    // A new node starts at unity; the stream tells us of every change (the
    // session manager may restore the level it had last time).
    g.virtualVolumes.assign(platform::kStreamChannels, 1.0f);
    bool up = awaitCondition([&g] {
        uint32_t id = virtualNodeId();
        return id != SPA_ID_INVALID && g.sinks.count(id) != 0;
    });
    if (!up) {
        debugPrintf("the virtual node did not appear");
    }
    return up;
}

// ---- The connection ----------------------------------------------------------

// Whether the data thread runs at real-time priority; told once a connection,
// when it does not: the graph then waits for a thread that any busy process
// on the machine can hold up.
void checkDataThreadPriority()
{
    int policy = SCHED_OTHER;
    sched_param parameters{};
    onDataThread([&] { pthread_getschedparam(pthread_self(), &policy, &parameters); });
    policy &= ~SCHED_RESET_ON_FORK;  // how the library asks for it
    if (policy != SCHED_FIFO && policy != SCHED_RR) {
        debugPrintf("the data thread runs without real-time priority (no rights to it, nor a real-time "
                    "service): a busy machine may make the graph miss cycles");
    }
}

// The real-time client configuration: its module raises the data thread to
// real-time priority where the system allows it. A system without that file
// gets the library's default.
pw_context* makeContext(pw_loop* loop)
{
    pw_properties* props = pw_properties_new_string("");
    if (props != nullptr) {
        pw_properties_set(props, PW_KEY_CONFIG_NAME, "client-rt.conf");
        pw_context* context = pw_context_new(loop, props, 0);  // takes props
        if (context != nullptr) {
            return context;
        }
    }
    return pw_context_new(loop, nullptr, 0);
}

void dropConnection()
{
    Graph& g = graph();
    if (g.virtualStream != nullptr) {
        closeStream(g.virtualStream, g.virtualListener);
        g.virtualStream = nullptr;
    }
    g.virtualClock.reset();
    g.virtualVolumes.clear();
    for (auto& [id, node] : g.sinks) {
        dropNode(*node);
    }
    g.sinks.clear();
    dropMetadata();
    if (g.registry != nullptr) {
        spa_hook_remove(&g.registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(g.registry));
        g.registry = nullptr;
    }
    if (g.core != nullptr) {
        spa_hook_remove(&g.coreListener);
        pw_core_disconnect(g.core);
        g.core = nullptr;
    }
    g.lost = false;
    g.doneCount = 0;
}

bool startLoop()
{
    Graph& g = graph();
    if (g.loop != nullptr) {
        return true;
    }
    g.loop = pw_thread_loop_new("bte-pipewire", nullptr);
    if (g.loop == nullptr) {
        return false;
    }
    g.context = makeContext(pw_thread_loop_get_loop(g.loop));
    if (g.context == nullptr || pw_thread_loop_start(g.loop) < 0) {
        debugPrintf("no thread loop: %s", std::strerror(errno));
        if (g.context != nullptr) {
            pw_context_destroy(g.context);
            g.context = nullptr;
        }
        pw_thread_loop_destroy(g.loop);
        g.loop = nullptr;
        return false;
    }
    return true;
}

// Connected and the registry read, without the virtual node.
bool connectCore(int timeoutMs)
{
    Graph& g = graph();
    if (g.core != nullptr && g.lost && g.holders == 0) {
        dropConnection();  // the daemon went away and nothing of ours holds on
    }
    if (g.core != nullptr) {
        return !g.lost;
    }
    pw_properties* props = pw_properties_new_string("");
    if (props != nullptr) {
        pw_properties_set(props, PW_KEY_APP_NAME, "BTEDriverLib");
    }
    g.core = pw_context_connect(g.context, props, 0);
    if (g.core == nullptr) {
        return false;  // no daemon listens here
    }
    pw_core_add_listener(g.core, &g.coreListener, &kCoreEvents, nullptr);
    g.registry = pw_core_get_registry(g.core, PW_VERSION_REGISTRY, 0);
    if (g.registry == nullptr) {
        dropConnection();
        return false;
    }
    pw_registry_add_listener(g.registry, &g.registryListener, &kRegistryEvents, nullptr);
    // The first trip brings every global, the second what binding them said
    // (names, volumes, the default sink).
    if (!roundTrip(timeoutMs) || !roundTrip(timeoutMs)) {
        dropConnection();
        return false;
    }
    checkDataThreadPriority();
    return true;
}

}  // namespace

GraphLock::GraphLock() : hostCalls_(graph().hostCalls)
{
    Graph& g = graph();
    if (startLoop()) {
        pw_thread_loop_lock(g.loop);
    }
}

GraphLock::~GraphLock()
{
    Graph& g = graph();
    if (g.loop != nullptr) {
        pw_thread_loop_unlock(g.loop);
    }
}

bool ready(int timeoutMs)
{
    Graph& g = graph();
    if (g.loop == nullptr || !connectCore(timeoutMs)) {
        return false;
    }
    if (g.virtualStream == nullptr && !makeVirtualNode()) {
        return false;
    }
    return !g.lost;
}

bool daemonAnswers(int timeoutMs)
{
    return graph().loop != nullptr && connectCore(timeoutMs);
}

pw_core* core()
{
    return graph().core;
}

void closeStream(pw_stream* stream, spa_hook& listener)
{
    pw_stream_disconnect(stream);
    onDataThread([] {});  // a callback under way has ended
    spa_hook_remove(&listener);
    pw_stream_destroy(stream);
}

bool roundTrip(int timeoutMs)
{
    Graph& g = graph();
    if (g.core == nullptr) {
        return false;
    }
    int seq = pw_core_sync(g.core, PW_ID_CORE, 0);
    return awaitCondition(
        [&g, seq] {
            size_t kept = std::min(g.doneCount, Graph::kRecentDone);
            return std::find(g.recentDone, g.recentDone + kept, seq) != g.recentDone + kept;
        },
        timeoutMs);
}

void wakeWaiters()
{
    Graph& g = graph();
    if (g.loop != nullptr) {
        pw_thread_loop_signal(g.loop, false);
    }
}

bool connectionLost()
{
    return graph().lost;
}

bool listSinks(std::vector<SinkNode>& sinks)
{
    Graph& g = graph();
    sinks.clear();
    if (!ready()) {
        return false;
    }
    uint32_t ours = virtualNodeId();
    for (const auto& [id, node] : g.sinks) {
        sinks.push_back(SinkNode{id, node->serial, node->name, node->description, id == ours});
    }
    std::stable_sort(sinks.begin(), sinks.end(),
                     [](const SinkNode& a, const SinkNode& b) { return a.serial < b.serial; });
    return true;
}

platform::Status findSink(const std::string& name, SinkNode& sink)
{
    std::vector<SinkNode> sinks;
    if (!listSinks(sinks)) {
        return platform::Status::notAvailable;
    }
    for (SinkNode& candidate : sinks) {
        if (candidate.name == name) {
            sink = std::move(candidate);
            return platform::Status::ok;
        }
    }
    return platform::Status::notFound;
}

platform::Status defaultSinkName(std::string& name)
{
    Graph& g = graph();
    if (!ready()) {
        return platform::Status::notAvailable;
    }
    if (g.metadata == nullptr) {
        return platform::Status::notFound;  // no session manager
    }
    name = g.defaultSink;
    return name.empty() ? platform::Status::notFound : platform::Status::ok;
}

namespace {
// A node name as a JSON string: it comes from the daemon and may hold
// anything, so every character JSON treats specially is escaped.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}
}  // namespace

platform::Status setDefaultSinkName(const std::string& name)
{
    Graph& g = graph();
    if (!ready()) {
        return platform::Status::notAvailable;
    }
    if (g.metadata == nullptr) {
        return platform::Status::failed;  // nobody would follow it
    }
    std::string value = "{\"name\":" + jsonString(name) + "}";
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(g.metadata), PW_ID_CORE, kConfiguredSinkKey,
                             "Spa:String:JSON", value.c_str());
    if (!roundTrip()) {
        return platform::Status::failed;
    }
    // The session manager resolves the new default and moves the streams
    // that follow it; wait for that, so that a caller sees the switch done.
    awaitCondition([&g, &name] { return g.defaultSink == name; }, kDefaultFollowTimeoutMs);
    return platform::Status::ok;
}

platform::Status nodeChannelVolumes(uint32_t id, std::vector<float>& volumes)
{
    Graph& g = graph();
    if (!ready()) {
        return platform::Status::notAvailable;
    }
    if (id == virtualNodeId()) {
        if (!roundTrip() || g.virtualVolumes.empty()) {
            return platform::Status::failed;
        }
        volumes = g.virtualVolumes;
        return platform::Status::ok;
    }
    auto found = g.sinks.find(id);
    if (found == g.sinks.end() || found->second->proxy == nullptr) {
        return platform::Status::notFound;
    }
    NodeEntry& node = *found->second;
    // Ask afresh: the subscription's updates may still be on their way.
    pw_node_enum_params(reinterpret_cast<pw_node*>(node.proxy), 0, SPA_PARAM_Props, 0, UINT32_MAX, nullptr);
    if (!roundTrip()) {
        return platform::Status::failed;
    }
    found = g.sinks.find(id);  // the node may have gone meanwhile
    if (found == g.sinks.end() || found->second->volumes.empty()) {
        return platform::Status::failed;
    }
    volumes = found->second->volumes;
    return platform::Status::ok;
}

platform::Status setNodeChannelVolumes(uint32_t id, const std::vector<float>& volumes)
{
    Graph& g = graph();
    if (!ready()) {
        return platform::Status::notAvailable;
    }
    if (volumes.empty() || volumes.size() > kMaxChannels) {
        return platform::Status::badArgument;
    }
    if (id == virtualNodeId()) {
        std::vector<float> values = volumes;
        if (pw_stream_set_control(g.virtualStream, SPA_PROP_channelVolumes, static_cast<uint32_t>(values.size()),
                                  values.data()) < 0 ||
            !roundTrip()) {
            return platform::Status::failed;
        }
        g.virtualVolumes = volumes;
        return platform::Status::ok;
    }
    auto found = g.sinks.find(id);
    if (found == g.sinks.end() || found->second->proxy == nullptr) {
        return platform::Status::notFound;
    }
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    auto* props = static_cast<spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_channelVolumes,
        SPA_POD_Array(sizeof(float), SPA_TYPE_Float, static_cast<uint32_t>(volumes.size()), volumes.data())));
    if (props == nullptr) {
        return platform::Status::failed;
    }
    pw_node_set_param(reinterpret_cast<pw_node*>(found->second->proxy), SPA_PARAM_Props, 0, props);
    return roundTrip() ? platform::Status::ok : platform::Status::failed;
}

void watchNode(uint32_t id, void (*gone)(void*), void* data)
{
    graph().watches.push_back({id, gone, data});
}

void unwatchNode(void* data)
{
    auto& watches = graph().watches;
    watches.erase(std::remove_if(watches.begin(), watches.end(),
                                 [data](const Graph::Watch& watch) { return watch.data == data; }),
                  watches.end());
}

void attachCaptureRing(pulse::CaptureRing* ring)
{
    Graph& g = graph();
    g.ring = ring;
    onDataThread([&g, ring] { g.dataRing = ring; });
}

void DriverWatch::setArea(uint32_t id, void* area, uint32_t size)
{
    if (id == SPA_IO_Position) {
        area_ = area != nullptr && size >= sizeof(spa_io_position) ? static_cast<const spa_io_position*>(area) : nullptr;
    }
}

void DriverWatch::noteCycle()
{
    if (area_ == nullptr) {
        return;
    }
    uint32_t driver = area_->clock.id;
    uint64_t position = area_->clock.position;
    uint64_t duration = area_->clock.duration;
    // A stream misses a cycle when its callback comes too late for it: the
    // graph goes on, and the next cycle it sees starts later than the last
    // one ended. A longer gap is a pause in what the graph gives it (the
    // virtual node has no cycles while nothing plays into it), and another
    // driver or a clock that went back starts the count afresh.
    if (driver == driverId() && position > endOfLast_ && position - endOfLast_ <= kLongestMiss * duration) {
        missedFrames_.fetch_add(position - endOfLast_, std::memory_order_relaxed);
    }
    endOfLast_ = position + duration;
    driverId_.store(driver, std::memory_order_relaxed);
    position_.store(position, std::memory_order_relaxed);
    duration_.store(duration, std::memory_order_relaxed);
    cycles_.fetch_add(1, std::memory_order_relaxed);
}

void DriverWatch::reset()
{
    area_ = nullptr;
    endOfLast_ = 0;
    driverId_.store(SPA_ID_INVALID, std::memory_order_relaxed);
    position_.store(0, std::memory_order_relaxed);
    duration_.store(0, std::memory_order_relaxed);
    cycles_.store(0, std::memory_order_relaxed);
    missedFrames_.store(0, std::memory_order_relaxed);
}

uint64_t DriverWatch::missedCycles(uint64_t sinceFrames) const
{
    uint64_t duration = durationFrames();
    uint64_t missed = missedFrames();
    if (duration == 0 || missed <= sinceFrames) {
        return 0;
    }
    return (missed - sinceFrames + duration / 2) / duration;
}

LoopSignal::LoopSignal(void (*told)(void*), void* data) : told_(told), data_(data)
{
    Graph& g = graph();
    if (g.loop != nullptr) {
        loop_ = pw_thread_loop_get_loop(g.loop);
        source_ = pw_loop_add_event(loop_, onSignal, this);
    }
}

LoopSignal::~LoopSignal()
{
    if (source_ != nullptr) {
        pw_loop_destroy_source(loop_, source_);
    }
}

void LoopSignal::tell()
{
    if (source_ != nullptr) {
        // A write to an event counter: no lock, and nothing that waits.
        pw_loop_signal_event(loop_, source_);
    }
}

void LoopSignal::onSignal(void* self, uint64_t)
{
    auto* signal = static_cast<LoopSignal*>(self);
    signal->told_(signal->data_);
}

const DriverWatch& virtualNodeClock()
{
    return graph().virtualClock;
}

uint64_t ringJumps()
{
    const pulse::CaptureRing* ring = graph().dataRing;
    return ring != nullptr ? ring->jumps() : 0;
}

void captureStatistics(CaptureStatistics& statistics)
{
    GraphLock lock;
    Graph& g = graph();
    statistics = CaptureStatistics();
    statistics.driverId = g.virtualClock.driverId();
    statistics.clockPosition = g.virtualClock.position();
    statistics.cycles = g.virtualClock.cycles();
    statistics.missedFrames = g.virtualClock.missedFrames();
    if (g.ring != nullptr) {
        statistics.writtenBytes = g.ring->writtenBytes();
        statistics.placements = g.ring->placements();
        statistics.jumps = g.ring->jumps();
    }
}

void holdConnection()
{
    ++graph().holders;
}

void releaseConnection()
{
    --graph().holders;
}

void disconnect()
{
    Graph& g = graph();
    std::lock_guard hostCalls(g.hostCalls);
    if (g.loop == nullptr) {
        return;
    }
    pw_thread_loop_lock(g.loop);
    attachCaptureRing(nullptr);
    dropConnection();
    pw_thread_loop_unlock(g.loop);
    pw_thread_loop_stop(g.loop);
    pw_context_destroy(g.context);
    g.context = nullptr;
    pw_thread_loop_destroy(g.loop);
    g.loop = nullptr;
    g.holders = 0;
}

void debugPrintf(const char* format, ...)
{
    char text[512];
    int prefix = std::snprintf(text, sizeof text, "BTEDriverLib pipewire: ");
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text + prefix, sizeof text - prefix, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "%s\n", text);
}

namespace detail {

namespace {
struct Invocation {
    void (*call)(void*);
    void* data;
};

int runInvocation(spa_loop*, bool, uint32_t, const void*, size_t, void* data)
{
    auto* invocation = static_cast<Invocation*>(data);
    invocation->call(invocation->data);
    return 0;
}
}  // namespace

void invokeOnDataThread(void (*call)(void*), void* data)
{
    Graph& g = graph();
    if (g.context == nullptr) {
        call(data);  // no data thread, so no callback that could see it
        return;
    }
    Invocation invocation{call, data};
    pw_loop* loop = pw_data_loop_get_loop(pw_context_get_data_loop(g.context));
    // Blocking: the invocation lives on this stack until it has run.
    pw_loop_invoke(loop, runInvocation, 0, nullptr, 0, true, &invocation);
}

timespec deadlineIn(int timeoutMs)
{
    timespec deadline{};
    pw_thread_loop_get_time(graph().loop, &deadline, static_cast<int64_t>(timeoutMs) * SPA_NSEC_PER_MSEC);
    return deadline;
}

bool waitOnce(timespec& deadline)
{
    return pw_thread_loop_timed_wait_full(graph().loop, &deadline) == 0;
}

}  // namespace detail

}  // namespace pipewire
