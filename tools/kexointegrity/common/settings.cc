/*
 * Keeps the settings and start time in two globals without a lock, so both setters must finish
 * before other tasks call the getters.
 */
#include "tools/kexointegrity/common/settings.h"

namespace kexointegrity::common {

namespace {
CommandSettings g_settings;
std::chrono::system_clock::time_point g_start;
}  // namespace

const CommandSettings& Settings() { return g_settings; }
void SetSettings(CommandSettings settings) { g_settings = std::move(settings); }

std::chrono::system_clock::time_point RunStartTime() { return g_start; }
void SetRunStartTime(std::chrono::system_clock::time_point t) { g_start = t; }

}  // namespace kexointegrity::common
