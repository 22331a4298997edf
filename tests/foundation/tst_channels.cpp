// The channel encoding and the method-call round trip between two sides of a messenger.
#include "method_channel.h"

#include <QCborArray>
#include <QCborMap>
#include <QCoroTask>
#include "wait.h"
#include <QtTest>

using namespace merlon::engine;

class TestChannels : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void callRoundTrip_data()
    {
        // The same values serve as call arguments, success value and error details, so each row
        // covers the three places a value can travel in.
        QTest::addColumn<QCborValue>("value");
        // Null and undefined are distinct CBOR values, so each has a row; an encoding that merged
        // them would fail one of the two.
        QTest::newRow("null") << QCborValue(nullptr);
        QTest::newRow("undefined") << QCborValue();
        QTest::newRow("true") << QCborValue(true);
        QTest::newRow("false") << QCborValue(false);
        QTest::newRow("int") << QCborValue(qint64(42));
        // The lowest value, -2^63, is stored in CBOR as -1 - n with n = 2^63 - 1, the edge of the
        // signed range.
        QTest::newRow("int64 min") << QCborValue(std::numeric_limits<qint64>::min());
        QTest::newRow("double") << QCborValue(2.5);
        QTest::newRow("string") << QCborValue(QStringLiteral("connecté ’"));
        QTest::newRow("empty string") << QCborValue(QString());
        // The length is given because the data begins with a zero byte; read as a C string it
        // would be empty.
        QTest::newRow("bytes") << QCborValue(QByteArray("\x00\x01\xff", 3));
        QTest::newRow("list") << QCborValue(QCborArray{1, QStringLiteral("a"), QCborValue(nullptr)});
        QCborMap nested;
        nested.insert(QStringLiteral("domain"), QStringLiteral("merlon"));
        nested.insert(QStringLiteral("code"), 7);
        // A list holding a map inside a map checks that nesting survives at several levels, with a
        // fractional number at the bottom.
        nested.insert(QStringLiteral("inner"), QCborArray{QCborMap{{QStringLiteral("k"), 1.5}}});
        QTest::newRow("map") << QCborValue(nested);
    }

    void callRoundTrip()
    {
        QFETCH(QCborValue, value);
        // Encoding and decoding are called directly here, with no messenger or event loop, so a
        // failure points at the codec alone.
        const MethodCall decoded = codec::decodeMethodCall(codec::encodeMethodCall({QStringLiteral("m"), value}));
        QCOMPARE(decoded.method, QStringLiteral("m"));
        QCOMPARE(decoded.arguments, value);

        const MethodReply success = codec::decodeReply(codec::encodeSuccess(value));
        QCOMPARE(success.kind, MethodReply::Kind::Success);
        QCOMPARE(success.value, value);

        const MethodReply error = codec::decodeReply(codec::encodeError(QStringLiteral("c"), QStringLiteral("msg"), value));
        QCOMPARE(error.kind, MethodReply::Kind::Error);
        QCOMPARE(error.code, QStringLiteral("c"));
        QCOMPARE(error.message, std::optional<QString>(QStringLiteral("msg")));
        QCOMPARE(error.details, value);
    }

    void replyKinds()
    {
        // A missing message must come back as missing, not as an empty string.
        const MethodReply noMessage = codec::decodeReply(codec::encodeError(QStringLiteral("c"), std::nullopt, QCborValue(nullptr)));
        QVERIFY(!noMessage.message.has_value());
        QCOMPARE(codec::decodeReply(codec::encodeNotImplemented()).kind, MethodReply::Kind::NotImplemented);
        // Read as CBOR, "g" is 0x67 and announces a text of 7 bytes, but only 6 follow, so the
        // input is cut short. The next line passes well-formed CBOR, the number 5, that is not a
        // method call; both must be refused.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, codec::decodeReply("garbage"));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, codec::decodeMethodCall(QCborValue(5).toCbor()));
    }

    // Each reply kind reaches the caller as its own outcome; values are copies.
    void invokeThroughMessenger()
    {
        BinaryMessenger messenger;
        MethodChannel host(&messenger, QStringLiteral("merlon_vpn/test"));
        QCborMap shared{{QStringLiteral("n"), 1}};
        // The map is captured by reference so that the test can change the handler's own data
        // after a reply has been received.
        host.setMethodCallHandler([&shared](const MethodCall &call, MethodResult result) {
            if (call.method == QLatin1String("echo"))
                result.success(call.arguments);
            else if (call.method == QLatin1String("map"))
                result.success(shared);
            else if (call.method == QLatin1String("fail"))
                result.error(QStringLiteral("boom"), QStringLiteral("it broke"), QCborMap{{QStringLiteral("code"), 3}});
            else if (call.method == QLatin1String("twice")) {
                // The first answer settles the call: the caller below must get 1, and the second
                // must neither replace it nor cause an error.
                result.success(1);
                result.success(2); // ignored
            } else
                result.notImplemented();
        });
        // The two sides are tied together only by using the same messenger and the same channel
        // name.
        MethodChannel app(&messenger, QStringLiteral("merlon_vpn/test"));

        QCOMPARE(merlon::test::waitFor(app.invokeMethod(QStringLiteral("echo"), QStringLiteral("hi"))), QCborValue(QStringLiteral("hi")));
        QCOMPARE(merlon::test::waitFor(app.invokeMethod(QStringLiteral("twice"))), QCborValue(1));

        QCborValue copy = merlon::test::waitFor(app.invokeMethod(QStringLiteral("map")));
        // Changing the source after the reply must leave the received value at 1; a shared map
        // would show 2.
        shared.insert(QStringLiteral("n"), 2);
        QCOMPARE(copy.toMap().value(QStringLiteral("n")).toInteger(), 1);

        try {
            merlon::test::waitFor(app.invokeMethod(QStringLiteral("fail")));
            // Reached only if the call returns normally, which would mean the error reply was lost
            // on the way.
            QFAIL("no error");
        } catch (const PlatformException &e) {
            QCOMPARE(e.code(), QStringLiteral("boom"));
            QCOMPARE(e.message(), std::optional<QString>(QStringLiteral("it broke")));
            QCOMPARE(e.details().toMap().value(QStringLiteral("code")).toInteger(), 3);
        }
        QVERIFY_THROWS_EXCEPTION(NotImplementedException, merlon::test::waitFor(app.invokeMethod(QStringLiteral("other"))));
    }

    // A channel nobody handles fails with its own error, distinct from not implemented.
    void missingHandler()
    {
        BinaryMessenger messenger;
        MethodChannel app(&messenger, QStringLiteral("merlon_vpn/nobody"));
        try {
            merlon::test::waitFor(app.invokeMethod(QStringLiteral("show")));
            QFAIL("no error");
        } catch (const MissingHandlerException &e) {
            QCOMPARE(e.channel(), QStringLiteral("merlon_vpn/nobody"));
        } catch (...) {
            // Any other exception, including the one for a method that is not implemented, ends
            // here, so the two cases cannot be confused unnoticed.
            QFAIL("wrong error kind");
        }
    }

    // Delivery happens on a later turn of the event loop, never inside the caller's frame.
    void deliveredAsynchronously()
    {
        BinaryMessenger messenger;
        bool handled = false;
        // This channel object is a temporary, gone at the end of the statement. The call below
        // still has to reach the handler, so the registration must outlive the object that made
        // it.
        MethodChannel(&messenger, QStringLiteral("c")).setMethodCallHandler([&](const MethodCall &, MethodResult r) {
            handled = true;
            r.success();
        });
        auto pending = MethodChannel(&messenger, QStringLiteral("c")).call(QStringLiteral("x"));
        // The event loop has not turned since the call, so a handler that already ran would have
        // been called inside the caller's frame. QTRY_VERIFY then turns the loop until the reply
        // settles.
        QVERIFY(!handled);
        QTRY_VERIFY(pending.isSettled());
        QVERIFY(handled);
    }
};

QTEST_GUILESS_MAIN(TestChannels)
#include "tst_channels.moc"
