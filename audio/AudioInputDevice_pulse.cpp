#include "AudioInputDevice.h"

#include <cstring>
#include <string>

#include "OS_Log.h"
#include "PulseContext_pulse.h"

namespace {
constexpr int kTimeoutMs = 3000;

struct SourceEntry {
    std::string name;
    std::string description;
    std::string driver;
    bool monitor;
};

struct Listing {
    std::string defaultSource;
    std::string defaultSink;
    std::string defaultSinkMonitor;
    std::vector<SourceEntry> sources;
};

void OnServerInfo(pa_context*, const pa_server_info* info, void* user)
{
    Listing* l = static_cast<Listing*>(user);
    if (info) {
        l->defaultSource = info->default_source_name ? info->default_source_name : "";
        l->defaultSink = info->default_sink_name ? info->default_sink_name : "";
    }
}

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user)
{
    Listing* l = static_cast<Listing*>(user);
    if (!eol && info && info->monitor_source_name)
        l->defaultSinkMonitor = info->monitor_source_name;
}

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* user)
{
    Listing* l = static_cast<Listing*>(user);
    if (!eol && info && info->name)
        l->sources.push_back({info->name, info->description ? info->description : info->name,
                              info->driver ? info->driver : "", info->monitor_of_sink != PA_INVALID_INDEX});
}

// Moves the entry named `last` behind every other entry of its kind, keeping
// the slots each kind holds in the server's order.
void MoveLastOfKind(std::vector<SourceEntry>& sources, bool monitor, const std::string& last)
{
    std::vector<size_t> slots;
    for (size_t i = 0; i < sources.size(); ++i)
        if (sources[i].monitor == monitor)
            slots.push_back(i);
    for (size_t k = 0; k + 1 < slots.size(); ++k) {
        if (sources[slots[k]].name == last) {
            for (size_t j = k; j + 1 < slots.size(); ++j)
                std::swap(sources[slots[j]], sources[slots[j + 1]]);
            return;
        }
    }
}
} // namespace

int EnumerateSoundDevices(std::vector<AudioInputDevice>& devices)
{
    PulseContext pulse;
    if (pulse.Connect("Quorvix device list", kTimeoutMs) != 0) {
        LogWarning(&g_log, "sound devices: cannot connect to the sound server: %s \n", pulse.LastError());
        LogError(&g_log, "Sound Capture: Failed to enumberate sound capture devices \n");
        return -1;
    }
    Listing listing;
    bool ok = pulse.WaitOperation(pa_context_get_server_info(pulse.Context(), OnServerInfo, &listing), kTimeoutMs);
    if (ok && !listing.defaultSink.empty())
        ok = pulse.WaitOperation(
            pa_context_get_sink_info_by_name(pulse.Context(), listing.defaultSink.c_str(), OnSinkInfo, &listing),
            kTimeoutMs);
    if (ok)
        ok = pulse.WaitOperation(pa_context_get_source_info_list(pulse.Context(), OnSourceInfo, &listing),
                                 kTimeoutMs);
    const std::string why = ok ? "" : pulse.LastError();
    pulse.Disconnect();
    if (!ok) {
        LogWarning(&g_log, "sound devices: the sound server did not answer the listing: %s \n", why.c_str());
        LogError(&g_log, "Sound Capture: Failed to enumberate sound capture devices \n");
        return -1;
    }

    // The selection of a device keeps the last match: the defaults go last.
    MoveLastOfKind(listing.sources, true, listing.defaultSinkMonitor);
    MoveLastOfKind(listing.sources, false, listing.defaultSource);

    for (const SourceEntry& s : listing.sources) {
        AudioInputDevice d;
        memset(&d, 0, sizeof(d));
        SoundDeviceGuid(s.name.c_str(), d.guid);
        const std::string name = (s.monitor ? "立体声混音 (" : "麦克风 (") + s.description + ")";
        if (name.size() < sizeof(d.name)) {
            CopyDeviceText(d.name, sizeof(d.name), name.c_str());
        } else {
            // Cut the description, not the closing parenthesis.
            const std::string head = name.substr(0, name.size() - 1);
            CopyDeviceText(d.name, sizeof(d.name) - 1, head.c_str());
            strcat(d.name, ")");
        }
        CopyDeviceText(d.driver, sizeof(d.driver), s.driver.c_str());
        d.monitor = s.monitor;
        devices.push_back(d);
        LogInfo(&g_log, "sound card : %s , driver: %s , GUID=%s,\n", d.name, d.driver, d.guid);
    }
    return 0;
}
