#pragma once

// The pulse backend: the platform interface on a sound server that speaks
// the PulseAudio protocol (PulseAudio itself, or PipeWire's pipewire-pulse),
// through its client library and one threaded main loop per process.
//
// How the server stands in for the system:
// - output devices are the server's sinks in index order, named by their
//   description; a device's endpoint ID is the sink's name;
// - the virtual device "Brisvane Tonal Engine" is a null sink in the stream
//   format, made on first contact when no sink has that description, and
//   removed again at the end of the process (or by disconnect) when this
//   process made it;
// - the virtual driver's device path is that sink's monitor source. Mapping
//   the ring starts a capture of the monitor into a ring in this process; the
//   position exchange keeps the reader a little behind the capture; the
//   volume it reports is 0 dB, because the monitor carries the sink's volume
//   already (the server applies it when it mixes);
// - the default render endpoint is the server's default sink (setting it
//   moves the applications' streams there); an endpoint volume is the sink's
//   volume as a fraction of the server's normal volume, 1.0 at most;
// - an output stream is a playback stream on the sink that never moves to
//   another, and a buffer is done once the server has taken all of it; where
//   the sink resamples it anyway, the server consumes it at the rate the
//   ring's fill level asks for, so that the two clocks never make the reader
//   jump (output.cpp);
// - when the server goes away or a sink disappears mid-play, the stream's
//   buffers come back, its event's waits fail from then on (so the audio
//   thread ends), and host calls fail until the server answers again; the
//   next host call connects afresh.
//
// The backend table itself is declared in platform/backend.h.

#include <cstdint>

#include "platform/platform.h"

namespace pulse {

// Ends this process's use of the server: removes the virtual sink when this
// process made it, disconnects and stops the main loop thread. A later call
// connects again (and makes the sink again). Host thread; no stream or
// driver file may be open.
void disconnect();

// True when the virtual sink now on the server is the one this process made.
// Host thread; connects.
bool ownsVirtualSink();

// How far an output stream has got, in bytes of the stream: what the server
// has taken of our buffers, what it has played of them, and how much it keeps
// queued at most; and the rate last asked of the server for it (44100 until
// the ring's controller moves it; always 44100 on a sink at that rate, which
// plays our samples unresampled). Host thread; asks the server.
struct PlaybackProgress {
    uint64_t takenBytes = 0;
    uint64_t playedBytes = 0;
    uint32_t serverBufferBytes = 0;
    uint32_t rateHz = 0;
};
platform::Status playbackProgress(platform::OutputStream* stream, PlaybackProgress& progress);

}  // namespace pulse
