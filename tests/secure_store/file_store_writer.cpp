// A second process writing to a file store, for tst_file_secure_store:
//   file_store_writer FOLDER torn KEY VALUE   writes, then stops for good just before the rename
//                                             (after printing "renaming"), to be killed there
//   file_store_writer FOLDER many PREFIX N    writes PREFIX-0 … PREFIX-(N-1), one write each
#include "file_secure_store.h"
#include "wait.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5)
        return 2;
    merlon::FileSecureStore store(args.at(1));
    try {
        if (args.at(2) == QLatin1String("torn")) {
            store.beforeRename = [] {
                std::fputs("renaming\n", stdout);
                std::fflush(stdout);
                for (;;)
                    ::pause();
            };
            merlon::test::waitFor(store.write(args.at(3), args.at(4)));
            return 1;
        }
        if (args.at(2) == QLatin1String("many")) {
            const int count = args.at(4).toInt();
            for (int i = 0; i < count; ++i)
                merlon::test::waitFor(store.write(QStringLiteral("%1-%2").arg(args.at(3)).arg(i), QString::number(i)));
            return 0;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
