/*
 * Keeps one store of numbers and one of wide texts, shared by all callers and guarded by a single
 * mutex. Each public function fetches that store and holds the lock for its whole access, and
 * reads hand back copies, so nothing a caller keeps points into the maps.
 */
#include "api/plugins/plugin_probe.h"

#include <map>
#include <mutex>

namespace nodra::test::probe {

namespace {

struct Store {
    std::mutex mutex;
    std::map<std::string, long> values;
    std::map<std::string, std::wstring> texts;
};

Store& store() {
    static Store* s = new Store();  // outlives every plug-in's static destructors
    return *s;
}

}  // namespace

void reset() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.values.clear();
    s.texts.clear();
}

void add(const std::string& key, long delta) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // operator[] creates a missing key at 0, so a first add of 1 leaves 1.
    s.values[key] += delta;
}

void set(const std::string& key, long value) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.values[key] = value;
}

long get(const std::string& key) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.values.find(key);
    return it == s.values.end() ? 0 : it->second;
}

void setText(const std::string& key, const std::wstring& text) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.texts[key] = text;
}

std::wstring text(const std::string& key) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // find, unlike operator[], does not insert, so hasText stays false after a read of an unset
    // key.
    auto it = s.texts.find(key);
    return it == s.texts.end() ? std::wstring() : it->second;
}

bool hasText(const std::string& key) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.texts.count(key) != 0;
}

}  // namespace nodra::test::probe
