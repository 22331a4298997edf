// A small strict JSON reader and compact writer (RFC 8259) that keeps integers apart from other
// numbers.
//
// Qt's own JSON classes turn every number into a double, so 25, 25.0 and 2.5e1 become the same
// value; the provisioning answer needs integers written as integers. Here a number written
// without fraction part and without exponent that fits in 64 signed bits is an Integer; every
// other number is a Number that keeps its literal text. Objects keep their members in the order
// written; when a key repeats, lookups see the last occurrence.
//
// parse() accepts exactly one JSON value in UTF-8 with optional white space around it, and
// nothing else (no byte-order mark, no comments, no trailing commas). Nesting deeper than
// maxDepth is refused so hostile input cannot exhaust the stack.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace merlon::json {

class Value {
public:
    enum class Type { Null, Bool, Integer, Number, String, Array, Object };
    using Members = std::vector<std::pair<QString, Value>>;
    using Elements = std::vector<Value>;

    Value() = default; // null
    static Value null() { return Value(); }
    static Value boolean(bool b);
    static Value integer(qint64 i);
    // A non-integer number, kept as its literal text (which must be a valid JSON number).
    static Value number(QByteArray literal);
    static Value string(QString s);
    static Value array(Elements elements = {});
    static Value object(Members members = {});

    [[nodiscard]] Type type() const { return m_type; }
    [[nodiscard]] bool isNull() const { return m_type == Type::Null; }
    [[nodiscard]] bool isBool() const { return m_type == Type::Bool; }
    [[nodiscard]] bool isInteger() const { return m_type == Type::Integer; }
    [[nodiscard]] bool isNumber() const { return m_type == Type::Number; }
    [[nodiscard]] bool isString() const { return m_type == Type::String; }
    [[nodiscard]] bool isArray() const { return m_type == Type::Array; }
    [[nodiscard]] bool isObject() const { return m_type == Type::Object; }

    [[nodiscard]] bool toBool() const { return m_bool; }
    [[nodiscard]] qint64 toInteger() const { return m_integer; }
    [[nodiscard]] const QByteArray &numberLiteral() const { return m_literal; }
    [[nodiscard]] const QString &toString() const { return m_string; }
    [[nodiscard]] const Elements &elements() const;
    [[nodiscard]] const Members &members() const;

    // Object lookup: the last member named `key`, or nullptr (also when this is no object).
    [[nodiscard]] const Value *find(const QString &key) const;
    // Appends a member (objects only).
    void append(QString key, Value value);

    // Compact text: no white space between tokens, members in order, non-ASCII text as UTF-8.
    [[nodiscard]] QByteArray toCompactJson() const;

    friend bool operator==(const Value &a, const Value &b);

private:
    Type m_type = Type::Null;
    bool m_bool = false;
    qint64 m_integer = 0;
    QByteArray m_literal;
    QString m_string;
    std::shared_ptr<Elements> m_elements;
    std::shared_ptr<Members> m_members;
};

struct ParseError {
    qsizetype offset = 0; // byte offset of the first offending byte
    QString reason;       // English, for logs and tests
};

inline constexpr int maxDepth = 256;

// The value of `text`, or the first error.
[[nodiscard]] std::optional<Value> parse(const QByteArray &text, ParseError *error = nullptr);

} // namespace merlon::json
