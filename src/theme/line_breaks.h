// Where a shown text may wrap. A command the user is told to type ("sudo systemctl start
// merlon-tunneld") must read whole: wrapped at its hyphen it reads as two words, "merlon-" at a
// line's end and "tunneld" below. Commands stand between guillemets in the product's texts; the
// product's own names ("merlon-vpn", the package and the group) may stand anywhere.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>

namespace merlon {

// `text` with a word joiner (U+2060, invisible) after every hyphen-minus between « and » and in
// the product's own names, so that no line ends at such a hyphen. Everything else is left as it is;
// the texts themselves keep plain hyphens for the terminal and the logs, where a command is copied
// and run.
[[nodiscard]] QString keepCommandsWhole(const QString &text);

// keepCommandsWhole for QML, as the LineBreaks singleton.
class LineBreaks : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE QString keepCommandsWhole(const QString &text) const
    {
        return merlon::keepCommandsWhole(text);
    }
};

} // namespace merlon
