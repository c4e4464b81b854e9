// A shared library that the test programs and the fake plug-ins both link: the
// fakes record what the engine did to them here (calls, the last argument texts,
// loads and unloads) and read how they should answer. It stays loaded while a fake
// plug-in is unloaded, so its counters survive that. Keys are "<tag>.<what>", the
// tag being the plug-in's role taken from its file name (libnodra_vulkan.so ->
// "vulkan").
#pragma once

#include <string>

#define NODRA_PROBE_API __attribute__((visibility("default")))

namespace nodra::test::probe {

// Forgets every value and text.
NODRA_PROBE_API void reset();
NODRA_PROBE_API void add(const std::string& key, long delta = 1);
NODRA_PROBE_API void set(const std::string& key, long value);
// 0 for a key never set.
NODRA_PROBE_API long get(const std::string& key);
NODRA_PROBE_API void setText(const std::string& key, const std::wstring& text);
// Empty for a key never set.
NODRA_PROBE_API std::wstring text(const std::string& key);
NODRA_PROBE_API bool hasText(const std::string& key);

}  // namespace nodra::test::probe
