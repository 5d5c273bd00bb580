#include "ChoiceStore.h"

#include "ConfigFile.h"
#include "OS_Log.h"

ChoiceStore* g_choices = nullptr;

ChoiceStore::ChoiceStore(std::string path)
    : m_path(std::move(path))
{
}

std::string ChoiceStore::Get(const std::string& key) const
{
    ConfigFile config;
    std::string value;
    if (config.Open(m_path))
        config.GetString(key, value);
    return value;
}

int ChoiceStore::Set(const std::vector<std::pair<std::string, std::string>>& values)
{
    ConfigFile config;
    config.Open(m_path); // a missing file is begun afresh; one that cannot be read is left alone
    for (const auto& [key, value] : values) {
        if (!config.SetString(key, value)) {
            LogError(&g_log, "cannot keep the choice %s in %s: %s\n", key.c_str(), m_path.c_str(),
                     config.ErrorText().c_str());
            config.Discard();
            return -1;
        }
    }
    if (!config.Save()) {
        config.Discard(); // the settings file logged the cause
        return -1;
    }
    return 0;
}
