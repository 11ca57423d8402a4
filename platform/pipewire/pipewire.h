#pragma once

// The pipewire backend: the platform interface on a PipeWire daemon, spoken
// to natively through libpipewire-0.3 (opened at run time), with a session
// manager (WirePlumber) beside it.
//
// How the graph stands in for the system:
// - output devices are the Audio/Sink nodes in the order they were made
//   (their object serial), named by their description; a device's endpoint
//   ID is the node's name;
// - the virtual device "Brisvane Tonal Engine" is an Audio/Sink node that
//   this process makes on first contact and owns: it ends with the
//   connection, so it never outlives the process, however the process ends,
//   and the session manager then moves the applications back to the default
//   it had before;
// - the virtual driver's device path is that node's name. Mapping the ring
//   routes the node's input, which the graph converts to the stream format,
//   into a ring in this process; the position exchange keeps the reader a
//   little behind; the volume it reports is 0 dB, because the node's own
//   channel volumes are applied before its input reaches us;
// - the default render endpoint is the default sink the session manager
//   resolves ("default.audio.sink"); making one the default sets the
//   configured default ("default.configured.audio.sink"), which moves the
//   applications that follow the default;
// - an endpoint volume is the cube root of the loudest of the node's channel
//   volumes: the daemon keeps linear amplitude factors, and the cube root is
//   what volume sliders (and the pulse layer's volumes) show;
// - an output stream is a playback stream on the node that never moves to
//   another, paced by the graph, with about one block queued (output.cpp);
// - when the daemon goes away or a sink disappears mid-play, the stream's
//   buffers come back, its event's waits fail from then on (so the audio
//   thread ends), and host calls fail until the daemon answers again; the
//   next host call after everything is closed connects afresh.
//
// The backend table itself is declared in platform/backend.h.

#include <cstdint>

#include "platform/platform.h"

namespace pipewire {

// Ends this process's use of the daemon (the virtual node goes with it). A
// later call connects again and makes the node again. Host thread; no stream
// or driver file may be open.
void disconnect();

// How an output stream is doing: bytes given to the graph, bytes queued
// with us, and the graph cycles that found the queue short of sound after
// it had started; the driver that ran its last cycle (its node id; ~0u
// before the first), that driver's position then and the cycle's length, in
// frames of the graph's rate; the cycles it ran under another driver than the virtual
// node; and the frames of the graph's clock it missed (cycles in which the
// graph went on without it), counted from its first cycle. Host thread.
struct PlaybackStatistics {
    uint64_t playedBytes = 0;
    uint32_t queuedBytes = 0;
    uint64_t underruns = 0;
    uint32_t driverId = ~0u;
    uint64_t clockPosition = 0;
    uint64_t cycleFrames = 0;
    uint64_t cyclesApart = 0;
    uint64_t missedFrames = 0;
};
platform::Status playbackStatistics(platform::OutputStream* stream, PlaybackStatistics& statistics);

// How the virtual node is doing: the same of its last cycle, and what its
// ring has taken in: bytes written since it was mapped, and how often the
// reader was placed (the first placement starts it) and jumped out of smooth
// play; and the frames of the graph's clock the node missed since the
// connection was made. All 0 (the driver ~0u) before the node's first cycle
// or the ring's mapping. Host thread.
struct CaptureStatistics {
    uint32_t driverId = ~0u;
    uint64_t clockPosition = 0;
    uint64_t cycles = 0;
    uint64_t writtenBytes = 0;
    uint64_t placements = 0;
    uint64_t jumps = 0;
    uint64_t missedFrames = 0;
};
void captureStatistics(CaptureStatistics& statistics);

}  // namespace pipewire
