// The data-use notice, word for word as the consent screen shows it, for the terminal.
#pragma once

#include <QString>
#include <QStringList>

namespace merlon::cli {

struct ConsentSection {
    QString title;
    QStringList items;
};

struct ConsentNoticeText {
    QString title;
    QString introduction;
    QList<ConsentSection> sections;
    QString notice;
    QString confirmation;
};

[[nodiscard]] const ConsentNoticeText &consentNoticeText();
// The notice laid out for a terminal: title, introduction, each section with "- " items, the
// notice box's text and the confirmation sentence.
[[nodiscard]] QString consentNoticeForTerminal();

} // namespace merlon::cli
