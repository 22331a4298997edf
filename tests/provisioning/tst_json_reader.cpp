// The strict JSON reader: what it accepts, what it refuses, integers kept apart from other
// numbers, and the compact writer.
#include "json_reader.h"

#include <QTest>

using merlon::json::Value;
namespace json = merlon::json;

// Drives json::parse and Value::toCompactJson from tables: a `_data` slot adds rows, and Qt Test
// runs the slot of the same name once for each of them. Numbers are checked as qint64 or as their
// original text, refused input by its ParseError, and strings and written values by a round trip
// through writer and reader. The tests share no state, so they can run alone or in any order.
class TestJsonReader : public QObject {
    Q_OBJECT
private slots:
    void numbers_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("integer");
        QTest::addColumn<qint64>("value"); // when integer
        QTest::newRow("zero") << QByteArray("0") << true << qint64(0);
        // The sign is lost: -0 counts as the integer 0 and is not kept as literal text.
        QTest::newRow("negative zero") << QByteArray("-0") << true << qint64(0);
        QTest::newRow("plain") << QByteArray("25") << true << qint64(25);
        QTest::newRow("negative") << QByteArray("-42") << true << qint64(-42);
        QTest::newRow("largest") << QByteArray("9223372036854775807") << true << std::numeric_limits<qint64>::max();
        QTest::newRow("smallest") << QByteArray("-9223372036854775808") << true << std::numeric_limits<qint64>::min();
        // Leaving the qint64 range is no parse error: the value merely stops being an integer and
        // keeps its literal, so 9223372036854775808 must come back digit for digit. The third
        // column is then unused.
        QTest::newRow("one past largest") << QByteArray("9223372036854775808") << false << qint64(0);
        QTest::newRow("one past smallest") << QByteArray("-9223372036854775809") << false << qint64(0);
        QTest::newRow("huge") << QByteArray("123456789012345678901234567890") << false << qint64(0);
        // Notation decides, not the amount: 25.0 and 2.5e1 both equal 25, yet a fraction or an
        // exponent makes them non-integers.
        QTest::newRow("fraction") << QByteArray("25.0") << false << qint64(0);
        QTest::newRow("exponent") << QByteArray("2.5e1") << false << qint64(0);
        QTest::newRow("integer with exponent") << QByteArray("25E0") << false << qint64(0);
        QTest::newRow("signed exponent") << QByteArray("1e-2") << false << qint64(0);
    }
    void numbers()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, integer);
        QFETCH(qint64, value);
        const auto v = json::parse(text);
        QVERIFY(v);
        QCOMPARE(v->isInteger(), integer);
        if (integer)
            QCOMPARE(v->toInteger(), value);
        else
            QCOMPARE(v->numberLiteral(), text);
    }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("text");
        for (const char *bad : {"", " ", "nul", "True", "01", "-", "+1", "1.", ".5", "1e", "1e+", "0x10", "NaN",
                                "Infinity", "\"abc", "\"a\\x\"", "\"\\u12\"", "\"\\u12g4\"", "[1,]", "[1 2]", "{\"a\"}",
                                "{\"a\":1,}", "{a:1}", "{\"a\":1", "[", "1 2", "{} x", "// c\n1", "'a'"})
            QTest::newRow(bad[0] ? bad : "empty") << QByteArray(bad);
        QTest::newRow("raw control in string") << QByteArray("\"a\nb\"");
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{}");
        QTest::newRow("invalid UTF-8") << QByteArray("\"\xFF\"");
        QTest::newRow("overlong UTF-8") << QByteArray("\"\xC0\xAF\"");
        QTest::newRow("UTF-8 surrogate") << QByteArray("\"\xED\xA0\x80\"");
        QTest::newRow("truncated UTF-8") << QByteArray("\"\xE2\x82\"");
        QTest::newRow("beyond U+10FFFF") << QByteArray("\"\xF4\x90\x80\x80\"");
        // The length 2 is given explicitly; without it the constructor would stop at the NUL and
        // the row would test a plain, valid 1.
        QTest::newRow("NUL after value") << QByteArray("1\0", 2);
        // The brackets balance, so one level beyond maxDepth is the only reason to refuse;
        // nestingUpToTheLimit() accepts the same shape one level shallower.
        QTest::newRow("too deep") << QByteArray(json::maxDepth + 1, '[') + QByteArray(json::maxDepth + 1, ']');
    }
    void refused()
    {
        QFETCH(QByteArray, text);
        json::ParseError error;
        QVERIFY(!json::parse(text, &error));
        QVERIFY(!error.reason.isEmpty());
        // The offset may equal the text's size, since input such as "[" fails only where it ends;
        // for the empty text 0 is the sole value allowed.
        QVERIFY(error.offset >= 0 && error.offset <= text.size());
    }

    void nestingUpToTheLimit()
    {
        const QByteArray deep = QByteArray(json::maxDepth, '[') + QByteArray(json::maxDepth, ']');
        QVERIFY(json::parse(deep));
    }

    void strings_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("escapes") << QByteArray("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"") << QStringLiteral("\"\\/\b\f\n\r\t");
        QTest::newRow("unicode escape") << QByteArray("\"\\u00e9\\u00C9\"") << QStringLiteral("éÉ");
        QTest::newRow("surrogate pair") << QByteArray("\"\\ud83d\\ude00\"") << QStringLiteral("\U0001F600");
        // The literal is split after \x99 because the e of est is a hex digit and would otherwise
        // be read as part of the escape.
        QTest::newRow("raw UTF-8") << QByteArray("\"n\xE2\x80\x99" "est \xF0\x9F\x98\x80\"") << QStringLiteral("n’est \U0001F600");
        QTest::newRow("escaped NUL") << QByteArray("\"a\\u0000b\"") << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b"));
    }
    void strings()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        const auto v = json::parse(text);
        QVERIFY(v && v->isString());
        QCOMPARE(v->toString(), expected);
        // Written back and read again, the text is the same.
        QCOMPARE(json::parse(v->toCompactJson())->toString(), expected);
    }

    void objectsKeepOrderAndLastDuplicateWins()
    {
        const auto v = json::parse(" { \"b\" : 1 , \"a\" : [ true , false , null ] , \"b\" : 2.50 } ");
        QVERIFY(v && v->isObject());
        // Both b members stay in the list, in source order; only find() prefers the later one, so
        // it yields 2.50 while members()[0] is still the first b.
        QCOMPARE(v->members().size(), size_t(3));
        QCOMPARE(v->members()[0].first, QStringLiteral("b"));
        QCOMPARE(v->find(QStringLiteral("b"))->numberLiteral(), QByteArray("2.50"));
        QVERIFY(!v->find(QStringLiteral("c")));
        // Duplicates survive writing too, and 2.50 keeps its final zero because the literal is
        // written, not a converted number.
        QCOMPARE(v->toCompactJson(), QByteArray("{\"b\":1,\"a\":[true,false,null],\"b\":2.50}"));
    }

    void compactWriter_data()
    {
        QTest::addColumn<Value>("value");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("ordered members") << Value::object({{"device_id", Value::string("x")}, {"name", Value::string("")}})
                                         << QByteArray("{\"device_id\":\"x\",\"name\":\"\"}");
        QTest::newRow("controls escaped") << Value::string(QStringLiteral("a\x01\"\\\n"))
                                          << QByteArray("\"a\\u0001\\\"\\\\\\n\"");
        QTest::newRow("non-ASCII as UTF-8") << Value::string(QStringLiteral("Réseau ’"))
                                            << QByteArray("\"R\xC3\xA9seau \xE2\x80\x99\"");
        // An unpaired surrogate has no valid UTF-8 form, so the writer falls back to an escape,
        // which the reader must take back for the round trip in compactWriter().
        QTest::newRow("lone surrogate escaped") << Value::string(QString(QChar(0xD800)))
                                                << QByteArray("\"\\ud800\"");
        QTest::newRow("nested") << Value::array({Value::integer(-1), Value::object(), Value::array(), Value::null()})
                                << QByteArray("[-1,{},[],null]");
    }
    void compactWriter()
    {
        QFETCH(Value, value);
        QFETCH(QByteArray, expected);
        QCOMPARE(value.toCompactJson(), expected);
        QVERIFY(*json::parse(expected) == value);
    }
};

QTEST_GUILESS_MAIN(TestJsonReader)
#include "tst_json_reader.moc"
