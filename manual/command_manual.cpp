/*
 * Turns one Manual into plain help text, in either of two layouts, or into the roff source of a
 * man page. The three writers walk the same data in the same order: synopsis, description, tables,
 * see-also. Running text is cut into words and joined again, so line breaks in the source strings
 * do not reach the output; plain help is then filled to a width, while roff is left to do its own
 * filling. Options are turned into the same term and text pairs that the tables hold, and into
 * parser options, so that help and parsing draw on one definition.
 */
#include "command_manual.h"

namespace merlon::manual {

namespace {

// usage and colon serve the usage layout only; the two manual page forms print their headings
// bare.
struct Headings {
    QString name, synopsis, description, seeAlso, usage, colon;
};

Headings headingsFor(Language language)
{
    if (language == Language::French)
        return {QStringLiteral("NOM"),         QStringLiteral("SYNOPSIS"),
                QStringLiteral("DESCRIPTION"), QStringLiteral("VOIR AUSSI"),
                QStringLiteral("Usage : "),    QStringLiteral(" :")};
    return {QStringLiteral("NAME"),     QStringLiteral("SYNOPSIS"), QStringLiteral("DESCRIPTION"),
            QStringLiteral("SEE ALSO"), QStringLiteral("Usage: "),  QStringLiteral(":")};
}

// The words of `text`, split at ASCII blanks and line breaks only. (QString::simplified() would
// also take the no-break space, which is there to keep its words together.)
QStringList words(const QString &text)
{
    QString flat = text;
    for (QChar &c : flat)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\t') || c == QLatin1Char('\r'))
            c = QLatin1Char(' ');
    // Skipping empty parts makes a run of blanks count as one, and a blank text gives no words at
    // all.
    return flat.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// `text` filled into lines of at most `width` columns, the first starting with `first`, the
// others with `rest`. Words are split at ASCII blanks only: a no-break space keeps its words
// together, as French typography wants inside « ».
QString wrap(const QString &text, const QString &first, const QString &rest, int width)
{
    QString out;
    QString line = first;
    // Tells an indent from a line with content: no blank is put before the first word, and a word
    // wider than the line overflows on a line of its own instead of leaving an empty one above it.
    bool lineHasWord = false;
    for (const QString &word : words(text)) {
        // The 1 is the blank between words. At width 10, "abcd" takes "efghi" (4 + 1 + 5 = 10) but
        // not a word of six letters.
        if (lineHasWord && line.size() + 1 + word.size() > width) {
            out += line + QLatin1Char('\n');
            line = rest;
            lineHasWord = false;
        }
        if (lineHasWord)
            line += QLatin1Char(' ');
        line += word;
        lineHasWord = true;
    }
    // The last line is still pending here; a text without words gives `first` alone on its line.
    return out + line + QLatin1Char('\n');
}

// With indent 2 and termWidth 20, texts start after 22 columns. A term of up to 19 characters
// shares its line with the text; one of 20 would leave no blank between them, so its text goes
// below.
void appendEntry(QString &out, const Entry &entry, int indent, int termWidth, int width)
{
    const QString pad(indent, QLatin1Char(' '));
    const QString textIndent(indent + termWidth, QLatin1Char(' '));
    if (entry.text.isEmpty()) {
        out += pad + entry.term + QLatin1Char('\n');
    } else if (entry.term.size() < termWidth) {
        out += wrap(entry.text, pad + entry.term.leftJustified(termWidth), textIndent, width);
    } else {
        // A long term stands on its own line, its text below in the column.
        out += pad + entry.term + QLatin1Char('\n');
        out += wrap(entry.text, textIndent, textIndent, width);
    }
}

QString helpAsUsage(const Manual &manual, int width)
{
    const Headings h = headingsFor(manual.language);
    QString out = h.usage + manual.synopsis + QLatin1Char('\n');
    for (const QString &paragraph : manual.description)
        out += QLatin1Char('\n') + wrap(paragraph, QString(), QString(), width);
    // The last title printed: consecutive tables with the same title share one heading and differ
    // by their group. A first table with an empty title gets no heading.
    QString title;
    for (const Table &table : manual.tables) {
        if (table.title != title) {
            out += QLatin1Char('\n') + table.title + h.colon + QLatin1Char('\n');
            title = table.title;
        }
        // Entries under a group name move two columns further in than the name itself.
        int indent = 2;
        if (!table.group.isEmpty()) {
            out += QStringLiteral("  ") + table.group + QLatin1Char('\n');
            indent = 4;
        }
        for (const Entry &entry : table.entries)
            appendEntry(out, entry, indent, table.termWidth, width);
    }
    // The heading is recast from capitals to lead the line, "SEE ALSO" becoming "See also", and
    // the lines that follow are indented by two.
    if (!manual.seeAlso.isEmpty())
        out += QLatin1Char('\n') +
               wrap(manual.seeAlso.join(QStringLiteral(", ")),
                    h.seeAlso.left(1) + h.seeAlso.mid(1).toLower() + h.colon + QLatin1Char(' '),
                    QStringLiteral("  "), width);
    return out;
}

QString helpAsManualPage(const Manual &manual, int width)
{
    const Headings h = headingsFor(manual.language);
    const QString indent(4, QLatin1Char(' '));
    QString out = h.name + QLatin1Char('\n') + indent + manual.name + QStringLiteral(" - ") +
                  manual.summary + QStringLiteral("\n\n") + h.synopsis + QLatin1Char('\n') +
                  indent + manual.synopsis + QStringLiteral("\n\n") + h.description +
                  QLatin1Char('\n');
    for (qsizetype i = 0; i < manual.description.size(); ++i) {
        if (i > 0)
            out += QLatin1Char('\n');
        out += wrap(manual.description.at(i), indent, indent, width);
    }
    QString title;
    for (const Table &table : manual.tables) {
        if (table.title != title) {
            out += QLatin1Char('\n') + table.title + QLatin1Char('\n');
            title = table.title;
        }
        if (!table.group.isEmpty())
            out += QStringLiteral("  ") + table.group + QLatin1Char('\n');
        // Entries stay at 4 with or without a group, whose name stands at 2.
        for (const Entry &entry : table.entries)
            appendEntry(out, entry, 4, table.termWidth, width);
    }
    if (!manual.seeAlso.isEmpty())
        out += QLatin1Char('\n') + h.seeAlso + QLatin1Char('\n') +
               wrap(manual.seeAlso.join(QStringLiteral(", ")), indent, indent, width);
    return out;
}

// Text for a roff line: backslashes escaped, a line that would start with a control character
// made plain text, and an option named in the text ("--json") kept whole, with the minus signs
// man keeps as typed (copy and paste).
QString roffText(const QString &text)
{
    QStringList out;
    for (QString word : words(text)) {
        // Backslashes go first: the later steps add some of their own, which must not be escaped
        // again.
        word.replace(QLatin1Char('\\'), QStringLiteral("\\e"));
        // "--json" becomes \%\-\-json, where \% forbids hyphenating the word. A lone "-" is left
        // as it is.
        if (word.startsWith(QLatin1Char('-')) && word.size() > 1)
            word = QStringLiteral("\\%") + word.replace(QLatin1Char('-'), QStringLiteral("\\-"));
        out << word;
    }
    QString line = out.join(QLatin1Char(' '));
    // The words were joined into a single line, so only its start could be taken for a roff
    // request; \& prints nothing and stops that.
    if (line.startsWith(QLatin1Char('.')) || line.startsWith(QLatin1Char('\'')))
        line.prepend(QStringLiteral("\\&"));
    return line;
}

// A name or an option: every hyphen a minus sign.
QString roffLiteral(const QString &text)
{
    // "--json" becomes \-\-json here. Hyphens inside a word are converted too, unlike in roffText,
    // which leaves those of ordinary words alone.
    QString out = words(text).join(QLatin1Char(' '));
    out.replace(QLatin1Char('\\'), QStringLiteral("\\e"));
    out.replace(QLatin1Char('-'), QStringLiteral("\\-"));
    if (out.startsWith(QLatin1Char('.')) || out.startsWith(QLatin1Char('\'')))
        out.prepend(QStringLiteral("\\&"));
    return out;
}

QString roffHeading(const QString &title)
{
    const QString upper = title.toUpper();
    // Macro arguments are split at blanks, so the quotes keep a heading of several words in one
    // argument.
    return upper.contains(QLatin1Char(' ')) ? QLatin1Char('"') + upper + QLatin1Char('"') : upper;
}

} // namespace

// The names "h" and "help" with the value name "FILE" give "-h, --help FILE": one letter takes one
// dash, longer names two.
QString Option::term() const
{
    QStringList spelled;
    for (const QString &name : names)
        spelled << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    QString out = spelled.join(QStringLiteral(", "));
    if (!valueName.isEmpty())
        out += QLatin1Char(' ') + valueName;
    return out;
}

Entry Option::entry() const
{
    // shownDefault only replaces what the help prints; the parser still gets defaultValue. With
    // both empty, no brackets are added.
    const QString shown = shownDefault.isEmpty() ? defaultValue : shownDefault;
    return {term(),
            shown.isEmpty() ? text : text + QStringLiteral(" [") + shown + QLatin1Char(']')};
}

QCommandLineOption Option::commandLineOption() const
{
    // QCommandLineOption takes a value only if its value name is not empty, so an option without
    // valueName is a plain switch.
    QCommandLineOption option(names, text, valueName.toLower(), defaultValue);
    if (hidden)
        option.setFlags(QCommandLineOption::HiddenFromHelp);
    return option;
}

// Hidden options are dropped from the list here, though commandLineOption still makes them for the
// parser.
QList<Entry> entries(const QList<Option> &options)
{
    QList<Entry> out;
    for (const Option &option : options)
        if (!option.hidden)
            out << option.entry();
    return out;
}

QString helpText(const Manual &manual, int width)
{
    return manual.helpLayout == HelpLayout::ManualPage ? helpAsManualPage(manual, width)
                                                       : helpAsUsage(manual, width);
}

QString manPage(const Manual &manual, const QString &version, const QString &date)
{
    const Headings h = headingsFor(manual.language);
    QString out;
    // The four strings are put in by one arg call, so a "%" followed by a digit in one of them is
    // not replaced in turn.
    out += QStringLiteral(".TH \"%1\" \"%2\" \"%3\" \"Merlon VPN %4\" \"Merlon VPN\"\n")
               .arg(manual.name.toUpper(), QString::number(manual.section), date, version);
    // No hyphenation: groff's patterns are English ones, and a French word or an option broken
    // at a line's end reads badly.
    out += QStringLiteral(".nh\n");
    out += QStringLiteral(".SH ") + roffHeading(h.name) + QLatin1Char('\n');
    // The "name \- summary" form is what the man index tools look for in this section.
    out += roffLiteral(manual.name) + QStringLiteral(" \\- ") + roffText(manual.summary) +
           QLatin1Char('\n');
    out += QStringLiteral(".SH ") + roffHeading(h.synopsis) + QLatin1Char('\n');
    // The name is written in bold on its own, so it is cut from the synopsis: "tool [options]" for
    // "tool" leaves "[options]".
    const QString synopsisRest = manual.synopsis.startsWith(manual.name)
                                     ? manual.synopsis.mid(manual.name.size()).trimmed()
                                     : manual.synopsis;
    out += QStringLiteral("\\fB") + roffLiteral(manual.name) + QStringLiteral("\\fR ") +
           roffLiteral(synopsisRest) + QLatin1Char('\n');
    out += QStringLiteral(".SH ") + roffHeading(h.description) + QLatin1Char('\n');
    for (const QString &paragraph : manual.description)
        out += QStringLiteral(".PP\n") + roffText(paragraph) + QLatin1Char('\n');
    QString title;
    for (const Table &table : manual.tables) {
        if (table.title != title) {
            out += QStringLiteral(".SH ") + roffHeading(table.title) + QLatin1Char('\n');
            title = table.title;
        }
        if (!table.group.isEmpty())
            out += QStringLiteral(".SS ") + roffText(table.group) + QLatin1Char('\n');
        for (const Entry &entry : table.entries) {
            // .TP takes the next line as the term and what follows as its indented text, so the
            // term must stay on one line.
            out += QStringLiteral(".TP\n\\fB") + roffLiteral(entry.term) + QStringLiteral("\\fR\n");
            // An empty text must add no line: roff would print a blank one as vertical space.
            if (!entry.text.isEmpty())
                out += roffText(entry.text) + QLatin1Char('\n');
        }
    }
    if (!manual.seeAlso.isEmpty()) {
        out += QStringLiteral(".SH ") + roffHeading(h.seeAlso) + QLatin1Char('\n');
        out += roffText(manual.seeAlso.join(QStringLiteral(", "))) + QLatin1Char('\n');
    }
    return out;
}

} // namespace merlon::manual
