#pragma once
// The three parts of audio_speaker_routes_bench, each printing its own lines; 0 when it ran.
namespace vistrel::bench {

int speaker_routes_part(int argc, char** argv);  // "speaker routes ours/raw: X"
int backlog_part(int argc, char** argv);         // "backlog p50 ms: X"
int chat_proxy_part(int argc, char** argv);      // "chat proxy ours/direct: X"

}  // namespace vistrel::bench
