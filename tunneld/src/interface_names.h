// InterfaceNames is the helper's own namespace of interface names, set by the
// administrator on the command line and never by a client: one fixed name,
// and optionally a prefix under which a client may choose a name. The helper
// creates, configures and removes only interfaces whose name is its own, and
// removes one only when it can also show the interface is its own (see
// TunnelManager).
//
// What a client asks for in `initialize` is mapped into that namespace:
//  - without a prefix, any request gets the fixed name (the app's name is a
//    wish, the administrator's name wins);
//  - with a prefix, a valid name under it is used as asked; the fixed name is
//    accepted too; anything else is refused with a message saying which names
//    the helper may use.
#pragma once

#include <QString>

#include <variant>

namespace tunneld {

class InterfaceNames {
public:
    static constexpr const char *kDefaultName = "wgmerlon";

    // Both must already be checked: name with isValidInterfaceName(), prefix
    // empty or a valid interface name shorter than 15 characters.
    explicit InterfaceNames(QString fixedName = QString::fromLatin1(kDefaultName), QString prefix = {});

    [[nodiscard]] QString fixedName() const { return m_fixed; }
    [[nodiscard]] QString prefix() const { return m_prefix; }

    // True for the fixed name and any valid name under the prefix.
    [[nodiscard]] bool owns(const QString &name) const;

    // The name to use for a client's request, or an error text for the client.
    struct Refusal {
        QString message;
    };
    [[nodiscard]] std::variant<QString, Refusal> map(const QString &requested) const;

private:
    QString m_fixed;
    QString m_prefix;
};

} // namespace tunneld
