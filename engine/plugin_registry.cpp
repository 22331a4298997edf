/*
 * Creates one registrar per plug-in key on first request and deletes them all with the registry,
 * so a pointer from registrarFor() lives as long as the registry.
 */
#include "plugin_registry.h"

namespace merlon::engine {

PluginRegistry::PluginRegistry(BinaryMessenger *messenger, QObject *parent)
    : QObject(parent), m_messenger(messenger)
{
}

PluginRegistry::~PluginRegistry() { qDeleteAll(m_registrars); }

Registrar *PluginRegistry::registrarFor(const QString &key)
{
    auto it = m_registrars.find(key);
    if (it != m_registrars.end())
        return *it;
    m_order.append(key);
    return *m_registrars.insert(key, new Registrar(key, m_messenger));
}

} // namespace merlon::engine
