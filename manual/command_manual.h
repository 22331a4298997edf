// A program's manual as data. Its `--help` text and its manual page are both rendered from the
// one Manual the program keeps next to its option parser, so the two cannot say different
// things; a program whose parser is QCommandLineParser also builds its parser from the same
// Option table.
//
// Rendering is plain: helpText() wraps each entry's text in a column (the layout a terminal
// shows), manPage() writes roff for man(7) with the text left to groff to fill. Both keep the
// tables in their order; consecutive tables with the same title share one heading, each under
// its group name when it has one.
#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QString>
#include <QStringList>

namespace merlon::manual {

// One row of a table: the term ("--socket PATH", "login EMAIL", "0", a file) and what it means.
struct Entry {
    QString term;
    QString text;
};

// A command-line option as the parser and the manual both see it.
struct Option {
    QStringList names;    // {"h", "help"}: one letter for "-h", longer names for "--help"
    QString valueName;    // "PATH"; empty for a switch
    QString text;         // what it does
    QString defaultValue; // given to the parser, and shown as "[value]" unless shownDefault is set
    QString shownDefault; // what the manual says the default is, where the parser has none
    bool hidden = false;  // accepted, but left out of the help and the manual (tests, benchmarks)

    [[nodiscard]] QString term() const; // "-h, --help", "--socket PATH"
    [[nodiscard]] Entry entry() const;  // the term and the text with its default
    [[nodiscard]] QCommandLineOption commandLineOption() const;
};

struct Table {
    QString title; // "Options", "OPTIONS", "Codes de sortie"
    QString group; // a sub-heading under the title, or empty
    QList<Entry> entries;
    int termWidth = 23; // columns the terms take in --help before the text starts
};

enum class Language { English, French };

// How --help lays the manual out: a usage line and titled tables ("Usage : …", "Options :"),
// or the manual page's own sections (NAME, SYNOPSIS, …) for a program whose help is its manual.
enum class HelpLayout { Usage, ManualPage };

struct Manual {
    QString name;            // the program, as typed
    int section = 1;         // 1 for a user's program, 8 for a system service
    QString summary;         // the one line after the name in NAME
    QString synopsis;        // "merlon-tunneld [OPTION]..."
    QStringList description; // paragraphs
    QList<Table> tables;
    QStringList seeAlso; // "wg(8)", "tunneld/PROTOCOL.md in the source tree"
    Language language = Language::English;
    HelpLayout helpLayout = HelpLayout::Usage;
};

// The entries of the options that are not hidden, in their order.
[[nodiscard]] QList<Entry> entries(const QList<Option> &options);

// The --help text, ending with a newline, lines wrapped at `width` columns.
[[nodiscard]] QString helpText(const Manual &manual, int width = 88);

// The manual page in roff, for `man`: title line with the version and the date (YYYY-MM-DD).
[[nodiscard]] QString manPage(const Manual &manual, const QString &version, const QString &date);

} // namespace merlon::manual
