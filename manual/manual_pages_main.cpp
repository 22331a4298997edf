// Writes the manual page of one of the programs, from the same Manual its --help prints:
//   merlon_manual_pages PROGRAM VERSION DATE OUTPUT
// PROGRAM is merlon_vpn, merlon-vpn-cli or merlon-tunneld; DATE is YYYY-MM-DD.
#include "app_manual.h"
#include "cli_options.h"
#include "command_manual.h"
#include "tunneld_manual.h"

#include <QFile>
#include <QString>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PROGRAM VERSION DATE OUTPUT\n", argv[0]);
        return 2;
    }
    const QString program = QString::fromLocal8Bit(argv[1]);
    merlon::manual::Manual manual;
    if (program == QLatin1String("merlon_vpn"))
        manual = merlon::appManual();
    else if (program == QLatin1String("merlon-vpn-cli"))
        manual = merlon::cli::manual();
    else if (program == QLatin1String("merlon-tunneld"))
        manual = tunneld::manual();
    else {
        std::fprintf(stderr, "%s: no manual for %s\n", argv[0], argv[1]);
        return 2;
    }
    QFile out(QString::fromLocal8Bit(argv[4]));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(merlon::manual::manPage(manual, QString::fromLocal8Bit(argv[2]),
                                          QString::fromLocal8Bit(argv[3]))
                      .toUtf8()) < 0 ||
        !out.flush()) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[4]);
        return 1;
    }
    return 0;
}
