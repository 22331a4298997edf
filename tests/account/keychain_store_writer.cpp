// The keychain store in a process of its own, as the app's previous run or its next start, for
// tst_keychain_store:
//   keychain_store_writer SERVICE write KEY VALUE   writes through the store (QtKeychain)
//   keychain_store_writer SERVICE read KEY          prints "value=<text>" or "absent", then
//                                                   "libsecret=<0|1>": whether the read loaded it
#include "keychain_store.h"
#include "wait.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return 2;
    merlon::KeychainStore store(args.at(1));
    try {
        if (args.at(2) == QLatin1String("write") && args.size() == 5) {
            merlon::test::waitFor(store.write(args.at(3), args.at(4)));
            return 0;
        }
        if (args.at(2) == QLatin1String("read") && args.size() == 4) {
            const std::optional<QString> value = merlon::test::waitFor(store.read(args.at(3)));
            QFile maps(QStringLiteral("/proc/self/maps"));
            if (!maps.open(QIODevice::ReadOnly))
                return 1;
            const bool libsecret = maps.readAll().contains("libsecret-1.so");
            std::printf("%s\nlibsecret=%d\n",
                        value ? qPrintable(QStringLiteral("value=") + *value) : "absent",
                        libsecret ? 1 : 0);
            return 0;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
