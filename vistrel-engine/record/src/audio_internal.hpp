#pragma once
// The start-up's pieces over the audio manager.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/engine/record/record.hpp"
#include "vistrel/engine/routes/health.hpp"
#include "vistrel/engine/vision/monitor_watcher.hpp"
#include "vistrel/settings/record_config.hpp"

namespace vistrel::engine::record {

std::optional<std::string> system_default_input_name();
audio::AudioManagerBuilder audio_manager_builder(const settings::RecordConfig& config,
                                                 const std::filesystem::path& data_dir,
                                                 const std::vector<std::string>& devices);
std::shared_ptr<routes::health::HealthAudioSource> manager_health_source(std::shared_ptr<audio::AudioManager> manager);
AudioControl manager_audio_control(std::shared_ptr<audio::AudioManager> manager);

}  // namespace vistrel::engine::record
