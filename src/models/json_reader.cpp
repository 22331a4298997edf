/*
 * Builds, compares, writes and parses JSON values. parse() runs a Parser over the bytes by
 * recursive descent: value() looks at the current byte and hands over to the method for that kind
 * of token, which on success leaves the cursor just past what it consumed. The first failure is
 * recorded with its position and unwinds the whole parse to an empty result, so a partial value
 * does not reach the caller. Copies of a Value share their containers, and append() detaches
 * before it writes. toCompactJson() walks the same tree recursively.
 */
#include "json_reader.h"

#include <limits>

namespace merlon::json {

namespace {
// elements() returns a reference, so a Value without a container needs a lasting object to refer
// to.
const Value::Elements &emptyElements()
{
    static const Value::Elements none;
    return none;
}
const Value::Members &emptyMembers()
{
    static const Value::Members none;
    return none;
}
} // namespace

Value Value::boolean(bool b)
{
    Value v;
    v.m_type = Type::Bool;
    v.m_bool = b;
    return v;
}

Value Value::integer(qint64 i)
{
    Value v;
    v.m_type = Type::Integer;
    v.m_integer = i;
    return v;
}

// The literal is not checked here, and write() later copies it out as it stands.
Value Value::number(QByteArray literal)
{
    Value v;
    v.m_type = Type::Number;
    v.m_literal = std::move(literal);
    return v;
}

Value Value::string(QString s)
{
    Value v;
    v.m_type = Type::String;
    v.m_string = std::move(s);
    return v;
}

Value Value::array(Elements elements)
{
    Value v;
    v.m_type = Type::Array;
    v.m_elements = std::make_shared<Elements>(std::move(elements));
    return v;
}

Value Value::object(Members members)
{
    Value v;
    v.m_type = Type::Object;
    v.m_members = std::make_shared<Members>(std::move(members));
    return v;
}

// Empty for every type but Array, since only array() sets m_elements.
const Value::Elements &Value::elements() const
{
    return m_elements ? *m_elements : emptyElements();
}

const Value::Members &Value::members() const
{
    return m_members ? *m_members : emptyMembers();
}

const Value *Value::find(const QString &key) const
{
    if (m_type != Type::Object || !m_members)
        return nullptr;
    // Searching from the back meets the last duplicate first: for {"a":1,"a":2}, find("a") gives
    // 2, while members() and the writer still show both. The result points into the member vector,
    // so a later append() may invalidate it.
    for (auto it = m_members->rbegin(); it != m_members->rend(); ++it)
        if (it->first == key)
            return &it->second;
    return nullptr;
}

// Does nothing on a value that is not an object. Copies share one member vector, so a vector with
// other holders is cloned first; otherwise the new member would appear in those copies too.
void Value::append(QString key, Value value)
{
    if (m_type != Type::Object)
        return;
    // object() allocates the vector, but a moved-from Value keeps its Object type with a null
    // pointer.
    if (!m_members)
        m_members = std::make_shared<Members>();
    else if (m_members.use_count() > 1)
        m_members = std::make_shared<Members>(*m_members); // values are shared on copy
    m_members->emplace_back(std::move(key), std::move(value));
}

// Compares the written form, not the mathematical value: Integer 1 differs from Number 1.0, and
// Number 1.0 from Number 1.00. Objects compare member by member in order, so {"a":1,"b":2} differs
// from {"b":2,"a":1}.
bool operator==(const Value &a, const Value &b)
{
    if (a.m_type != b.m_type)
        return false;
    switch (a.m_type) {
    case Value::Type::Null:
        return true;
    case Value::Type::Bool:
        return a.m_bool == b.m_bool;
    case Value::Type::Integer:
        return a.m_integer == b.m_integer;
    case Value::Type::Number:
        return a.m_literal == b.m_literal;
    case Value::Type::String:
        return a.m_string == b.m_string;
    case Value::Type::Array:
        return a.elements() == b.elements();
    case Value::Type::Object:
        return a.members() == b.members();
    }
    return false;
}

// ---- writer

namespace {

void writeEscapedUnit(QByteArray &out, char16_t u)
{
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    out += hex[(u >> 12) & 0xF];
    out += hex[(u >> 8) & 0xF];
    out += hex[(u >> 4) & 0xF];
    out += hex[u & 0xF];
}

// Text goes out as UTF-8; only the characters JSON requires are escaped, plus lone surrogates,
// which UTF-8 cannot carry.
void writeString(QByteArray &out, const QString &s)
{
    out += '"';
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = s.at(i).unicode();
        // Each continue belongs to the for loop, so a character with a short escape skips the
        // tests below.
        switch (u) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (u < 0x20) {
            writeEscapedUnit(out, u);
        } else if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(s.at(i + 1).unicode())) {
            // Both halves are encoded together, as neither has a UTF-8 form alone: D83D DE00
            // becomes the four bytes F0 9F 98 80. The extra increment then steps over the low
            // half.
            out += QStringView(s).mid(i, 2).toUtf8();
            ++i;
        } else if (QChar::isSurrogate(u)) {
            // Reached by a high surrogate with no low one after it and by a stray low one. The
            // escape reads back as the same unit.
            writeEscapedUnit(out, u);
        } else if (u < 0x80) {
            out += char(u);
        } else {
            out += QStringView(&s.constData()[i], 1).toUtf8();
        }
    }
    out += '"';
}

void write(QByteArray &out, const Value &v)
{
    switch (v.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Bool: out += v.toBool() ? "true" : "false"; break;
    case Value::Type::Integer: out += QByteArray::number(v.toInteger()); break;
    // Copied verbatim, so 1.50 or 2e3 comes out spelled as it was read.
    case Value::Type::Number: out += v.numberLiteral(); break;
    case Value::Type::String: writeString(out, v.toString()); break;
    case Value::Type::Array: {
        out += '[';
        bool first = true;
        for (const auto &e : v.elements()) {
            if (!first)
                out += ',';
            first = false;
            write(out, e);
        }
        out += ']';
        break;
    }
    case Value::Type::Object: {
        out += '{';
        bool first = true;
        for (const auto &[key, value] : v.members()) {
            if (!first)
                out += ',';
            first = false;
            writeString(out, key);
            out += ':';
            write(out, value);
        }
        out += '}';
        break;
    }
    }
}

} // namespace

QByteArray Value::toCompactJson() const
{
    QByteArray out;
    write(out, *this);
    return out;
}

// ---- reader

namespace {

// Reads the caller's bytes in place, so they must outlive the parser. An instance is good for one
// run(), because neither the cursor nor the recorded failure is reset.
class Parser {
public:
    explicit Parser(const QByteArray &text) : m_p(text.constData()), m_begin(m_p), m_end(m_p + text.size()) {}

    std::optional<Value> run(ParseError *error)
    {
        skipSpace();
        auto v = value(0);
        if (v) {
            skipSpace();
            // Without this check, input such as "1 2" would pass as 1.
            if (m_p != m_end) {
                fail("unexpected data after the value");
                v.reset();
            }
        }
        // Every path that yields no value has gone through fail(), so m_failAt is set here. On
        // success *error is left untouched.
        if (!v && error)
            *error = ParseError{m_failAt - m_begin, m_reason};
        return v;
    }

private:
    // Keeps the first failure only; an empty m_reason means none so far, so reasons must not be
    // empty. Returning false lets the bool methods record and return in one statement.
    bool fail(const char *reason)
    {
        if (m_reason.isEmpty()) {
            m_reason = QString::fromLatin1(reason);
            m_failAt = m_p;
        }
        return false;
    }

    void skipSpace()
    {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    // Compares with a separate pointer, so on a mismatch m_p still marks the start of the word for
    // the error. What follows the word is the caller's concern: in "nullx" the word matches and
    // run() then refuses the x.
    bool literal(const char *word)
    {
        const char *q = m_p;
        for (; *word; ++word, ++q)
            if (q == m_end || *q != *word)
                return fail("invalid literal");
        m_p = q;
        return true;
    }

    // Expects white space to be skipped already. `depth` is the number of arrays and objects
    // around this value.
    std::optional<Value> value(int depth)
    {
        if (m_p == m_end) {
            fail("unexpected end of input");
            return std::nullopt;
        }
        switch (*m_p) {
        case 'n':
            if (!literal("null"))
                return std::nullopt;
            return Value::null();
        case 't':
            if (!literal("true"))
                return std::nullopt;
            return Value::boolean(true);
        case 'f':
            if (!literal("false"))
                return std::nullopt;
            return Value::boolean(false);
        case '"': {
            QString s;
            if (!string(s))
                return std::nullopt;
            return Value::string(std::move(s));
        }
        case '[':
            return array(depth + 1);
        case '{':
            return object(depth + 1);
        default:
            if (*m_p == '-' || (*m_p >= '0' && *m_p <= '9'))
                return number();
            fail("unexpected character");
            return std::nullopt;
        }
    }

    std::optional<Value> array(int depth)
    {
        // The outermost container has depth 1, so 256 nested levels pass and the 257th is refused
        // before it recurses further.
        if (depth > maxDepth) {
            fail("nesting too deep");
            return std::nullopt;
        }
        ++m_p; // [
        Value::Elements elements;
        skipSpace();
        // The empty array is handled before the loop, because inside it a value must follow. That
        // is how [1,] fails: after the comma, value() meets the ] and reports an unexpected
        // character.
        if (m_p != m_end && *m_p == ']') {
            ++m_p;
            return Value::array(std::move(elements));
        }
        for (;;) {
            skipSpace();
            auto v = value(depth);
            if (!v)
                return std::nullopt;
            elements.push_back(std::move(*v));
            skipSpace();
            if (m_p == m_end) {
                fail("unterminated array");
                return std::nullopt;
            }
            if (*m_p == ',') {
                ++m_p;
                continue;
            }
            if (*m_p == ']') {
                ++m_p;
                return Value::array(std::move(elements));
            }
            fail("expected , or ]");
            return std::nullopt;
        }
    }

    std::optional<Value> object(int depth)
    {
        if (depth > maxDepth) {
            fail("nesting too deep");
            return std::nullopt;
        }
        ++m_p; // {
        Value::Members members;
        skipSpace();
        if (m_p != m_end && *m_p == '}') {
            ++m_p;
            return Value::object(std::move(members));
        }
        for (;;) {
            skipSpace();
            // Also catches a trailing comma: in {"a":1,} the } stands where a name must begin.
            if (m_p == m_end || *m_p != '"') {
                fail("expected a member name");
                return std::nullopt;
            }
            QString key;
            if (!string(key))
                return std::nullopt;
            skipSpace();
            if (m_p == m_end || *m_p != ':') {
                fail("expected :");
                return std::nullopt;
            }
            ++m_p;
            skipSpace();
            auto v = value(depth);
            if (!v)
                return std::nullopt;
            // Repeated keys are all stored, in the order written; find() settles which one counts.
            members.emplace_back(std::move(key), std::move(*v));
            skipSpace();
            if (m_p == m_end) {
                fail("unterminated object");
                return std::nullopt;
            }
            if (*m_p == ',') {
                ++m_p;
                continue;
            }
            if (*m_p == '}') {
                ++m_p;
                return Value::object(std::move(members));
            }
            fail("expected , or }");
            return std::nullopt;
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Walks the JSON number grammar first and converts afterwards. Only a literal with neither
    // fraction nor exponent is tried as an Integer.
    std::optional<Value> number()
    {
        const char *start = m_p;
        bool negative = false;
        if (*m_p == '-') {
            negative = true;
            ++m_p;
        }
        if (m_p == m_end || !isDigit(*m_p)) {
            fail("invalid number");
            return std::nullopt;
        }
        // A leading zero must be the whole integer part: 0, 0.5 and 0e1 pass, 01 does not.
        if (*m_p == '0') {
            ++m_p;
            if (m_p != m_end && isDigit(*m_p)) {
                fail("leading zero in number");
                return std::nullopt;
            }
        } else {
            while (m_p != m_end && isDigit(*m_p))
                ++m_p;
        }
        const char *intEnd = m_p;
        bool integral = true;
        if (m_p != m_end && *m_p == '.') {
            integral = false;
            ++m_p;
            if (m_p == m_end || !isDigit(*m_p)) {
                fail("invalid fraction");
                return std::nullopt;
            }
            while (m_p != m_end && isDigit(*m_p))
                ++m_p;
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            integral = false;
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (m_p == m_end || !isDigit(*m_p)) {
                fail("invalid exponent");
                return std::nullopt;
            }
            while (m_p != m_end && isDigit(*m_p))
                ++m_p;
        }
        // Taken before the conversion, so the full spelling is at hand if the digits do not fit.
        QByteArray literal(start, m_p - start);
        if (integral) {
            // Accumulate towards the negative side so the smallest qint64 fits.
            qint64 acc = 0;
            bool fits = true;
            constexpr qint64 min = std::numeric_limits<qint64>::min();
            for (const char *d = start + (negative ? 1 : 0); d != intEnd; ++d) {
                const int digit = *d - '0';
                // Tested before multiplying, since signed overflow is undefined. The division
                // truncates towards zero, which gives the lowest acc that still has room for this
                // digit. With acc at -922337203685477580, digit 8 has that same number as its
                // limit and yields min exactly; digit 9 has the limit -922337203685477579, so the
                // number does not fit.
                if (acc < (min + digit) / 10) {
                    fits = false;
                    break;
                }
                // For 25, acc runs 0, -2, -25, and the return below flips the sign.
                acc = acc * 10 - digit;
            }
            // 9223372036854775808 accumulates to min, which has no positive counterpart in qint64,
            // so without a minus sign it stays a Number.
            if (fits && !negative && acc == min)
                fits = false;
            if (fits)
                return Value::integer(negative ? acc : -acc);
            // Too large for 64 bits: a number, but not one that passes as an integer.
        }
        return Value::number(std::move(literal));
    }

    // Starts just past the u. The digits 00e9 build up 0, 0, 0xe, 0xe9. The cursor moves only
    // after all four are valid.
    bool hex4(char16_t &out)
    {
        if (m_end - m_p < 4)
            return fail("truncated \\u escape");
        char16_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_p[i];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= char16_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= char16_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= char16_t(c - 'A' + 10);
            else
                return fail("invalid \\u escape");
        }
        m_p += 4;
        out = v;
        return true;
    }

    // One UTF-8 sequence starting at m_p; refuses overlong forms, surrogates and values past
    // U+10FFFF.
    bool utf8(QString &s)
    {
        const auto b0 = static_cast<unsigned char>(*m_p);
        int len;
        char32_t cp;
        char32_t minimum;
        if (b0 < 0x80) {
            s += QChar(char16_t(b0));
            ++m_p;
            return true;
        } else if ((b0 & 0xE0) == 0xC0) {
            // Each branch keeps the lead byte's payload bits and the smallest code point that
            // needs this length. For E2 82 AC, cp starts at 2, then becomes 0x82 and 0x20AC.
            len = 2, cp = b0 & 0x1F, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, minimum = 0x10000;
        } else {
            return fail("invalid UTF-8");
        }
        // Must come before the loop, which reads up to m_p[len - 1].
        if (m_end - m_p < len)
            return fail("truncated UTF-8");
        for (int i = 1; i < len; ++i) {
            const auto b = static_cast<unsigned char>(m_p[i]);
            if ((b & 0xC0) != 0x80)
                return fail("invalid UTF-8");
            cp = (cp << 6) | (b & 0x3F);
        }
        // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return fail("invalid UTF-8");
        const char32_t one[1] = {cp};
        // A code point above U+FFFF becomes a surrogate pair, so raw UTF-8 and the two-escape
        // spelling give equal strings.
        s += QString::fromUcs4(one, 1);
        m_p += len;
        return true;
    }

    // Starts on the opening quote and appends to s without clearing it. After a failure s may hold
    // partial text, which the callers drop.
    bool string(QString &s)
    {
        ++m_p; // opening quote
        for (;;) {
            if (m_p == m_end)
                return fail("unterminated string");
            const char c = *m_p;
            if (c == '"') {
                ++m_p;
                return true;
            }
            // The cast matters where char is signed: bytes from 0x80 up would be negative and be
            // taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character in string");
            if (c != '\\') {
                if (!utf8(s))
                    return false;
                continue;
            }
            ++m_p;
            if (m_p == m_end)
                return fail("unterminated escape");
            // Moves past the escape letter, so hex4() finds its first digit at m_p.
            const char e = *m_p++;
            switch (e) {
            case '"': s += QLatin1Char('"'); break;
            case '\\': s += QLatin1Char('\\'); break;
            case '/': s += QLatin1Char('/'); break;
            case 'b': s += QLatin1Char('\b'); break;
            case 'f': s += QLatin1Char('\f'); break;
            case 'n': s += QLatin1Char('\n'); break;
            case 'r': s += QLatin1Char('\r'); break;
            case 't': s += QLatin1Char('\t'); break;
            case 'u': {
                char16_t unit;
                if (!hex4(unit))
                    return false;
                // Escaped UTF-16 units are kept as written, a lone surrogate included.
                s += QChar(unit);
                break;
            }
            default:
                // Steps back so that the error offset names the escape letter itself.
                --m_p;
                return fail("invalid escape");
            }
        }
    }

    const char *m_p;
    const char *m_begin;
    const char *m_end;
    const char *m_failAt = nullptr;
    QString m_reason;
};

} // namespace

std::optional<Value> parse(const QByteArray &text, ParseError *error)
{
    return Parser(text).run(error);
}

} // namespace merlon::json
