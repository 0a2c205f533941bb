/*
 * Converts JSON values the ECMAScript way: ToString, ToNumber, ToUint32 and ToBoolean, resting on
 * two local helpers that turn numbers into text and text into numbers. It then uses them to build
 * a FolderStruct from one listing object. ecmaToInt32 goes through ecmaToNumber. Arrays reach a
 * number by way of ecmaToString and stringToNumber, so [5] reads as 5 and [1,2] as NaN.
 */
#include "jsonconvert.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>

#include <charconv>
#include <cmath>
#include <string>

namespace {

// Number::toString: the shortest digits that read back as the same double, laid out
// plainly from 1e-6 up to below 1e21 and in exponent form outside.
QString numberToString(double v)
{
    if (std::isnan(v))
        return QStringLiteral("NaN");
    if (v == 0)
        return QStringLiteral("0");
    if (std::isinf(v))
        return v < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");
    if (v < 0)
        return QLatin1Char('-') + numberToString(-v);
    char buf[64];
    // Scientific form with no precision gives the shortest digits that round-trip, e.g. 1234.5
    // becomes "1.2345e+03".
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string s(buf, res.ptr);
    const auto e = s.find('e');
    // digits drops the decimal point and k counts them; n is the exponent with the value equal to
    // 0.digits times 10^n. For 1234.5: digits "12345", k=5, n=3+1=4, so the next branch but one
    // yields "1234.5".
    std::string digits(1, s[0]);
    if (e > 1)
        digits += s.substr(2, e - 2);
    const int k = int(digits.size());
    const int n = std::stoi(s.substr(e + 1)) + 1;
    std::string out;
    // Whole numbers padded with zeros, e.g. 512: k=3, n=3 gives "512". For 1e21, n=22 falls
    // through to the exponent form "1e+21".
    if (k <= n && n <= 21) {
        out = digits + std::string(size_t(n - k), '0');
    } else if (0 < n && n <= 21) {
        out = digits.substr(0, size_t(n)) + '.' + digits.substr(size_t(n));
    } else if (-6 < n && n <= 0) {
        // 0.000001 has n=-5 and gives "0.000001"; 1e-7 has n=-6 and takes the exponent form
        // "1e-7".
        out = "0." + std::string(size_t(-n), '0') + digits;
    } else {
        const int exp = n - 1;
        out = digits.substr(0, 1);
        if (k > 1)
            out += '.' + digits.substr(1);
        out += 'e';
        out += exp < 0 ? '-' : '+';
        out += std::to_string(std::abs(exp));
    }
    return QString::fromLatin1(out.data(), qsizetype(out.size()));
}

// StringToNumber: blank is 0; decimal, 0x/0o/0b and Infinity literals; anything else NaN.
double stringToNumber(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return 0;
    if (t == QLatin1String("Infinity") || t == QLatin1String("+Infinity"))
        return HUGE_VAL;
    if (t == QLatin1String("-Infinity"))
        return -HUGE_VAL;
    // Prefixes match in either case and take no sign, so "-0x10" fails here and then fails the
    // decimal pattern, giving NaN. Any hex digit is accepted, so the base check below turns "0b12"
    // into NaN.
    static const QRegularExpression prefixed(QStringLiteral("^0([xXoObB])([0-9a-fA-F]+)$"));
    if (const auto m = prefixed.match(t); m.hasMatch()) {
        const QChar kind = m.captured(1).at(0).toLower();
        const int base = kind == QLatin1Char('x') ? 16 : kind == QLatin1Char('o') ? 8 : 2;
        double v = 0;
        for (const QChar c : m.capturedView(2)) {
            const int d = c.isDigit() ? c.digitValue() : c.toLower().unicode() - 'a' + 10;
            if (d >= base)
                return std::nan("");
            v = v * base + d;
        }
        return v;
    }
    static const QRegularExpression decimal(
        QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    if (!decimal.match(t).hasMatch())
        return std::nan("");
    return t.toDouble();
}

} // namespace

QString ecmaToString(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        return numberToString(value.toDouble());
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Object:
        return QStringLiteral("[object Object]");
    case QJsonValue::Array: {
        QStringList parts;
        for (const QJsonValue& element : value.toArray())
            parts << (element.isNull() || element.isUndefined() ? QString()
                                                                : ecmaToString(element));
        return parts.join(QLatin1Char(','));
    }
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("undefined");
}

double ecmaToNumber(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Double:
        return value.toDouble();
    case QJsonValue::Bool:
        return value.toBool() ? 1 : 0;
    case QJsonValue::Null:
        return 0;
    case QJsonValue::String:
        return stringToNumber(value.toString());
    case QJsonValue::Array:
        return stringToNumber(ecmaToString(value));
    case QJsonValue::Object:
    case QJsonValue::Undefined:
        break;
    }
    return std::nan("");
}

qint32 ecmaToInt32(const QJsonValue& value)
{
    const double v = ecmaToNumber(value);
    // NaN and both infinities give 0.
    if (!std::isfinite(v))
        return 0;
    // fmod keeps the sign, so negatives are lifted into 0..2^32: -1 becomes 4294967295 and reads
    // back as -1. 4294967297 becomes 1.
    double m = std::fmod(std::trunc(v), 4294967296.0);
    if (m < 0)
        m += 4294967296.0;
    return qint32(quint32(m));
}

bool ecmaToBoolean(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double: {
        const double v = value.toDouble();
        // NaN is false, like 0.
        return v != 0 && !std::isnan(v);
    }
    case QJsonValue::String:
        return !value.toString().isEmpty();
    case QJsonValue::Object:
    case QJsonValue::Array:
        return true;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return false;
}

QString ecmaMemberText(const QJsonObject& object, const QString& name)
{
    const auto it = object.constFind(name);
    // Only an absent member is empty; a null member reads as "null".
    return it == object.constEnd() ? QString() : ecmaToString(*it);
}

// A missing numeric member reads as Undefined, so NaN, so 0; a missing is_deleted reads as false.
FolderStruct folderEntryFromJson(const QJsonObject& entry)
{
    // rev: ToInteger, kept as a 32-bit signed value (reduced the same way).
    return FolderStruct(ecmaMemberText(entry, QStringLiteral("name")),
        ecmaToBoolean(entry.value(QStringLiteral("is_deleted"))),
        ecmaToInt32(entry.value(QStringLiteral("rev"))),
        ecmaToInt32(entry.value(QStringLiteral("file_id"))),
        ecmaMemberText(entry, QStringLiteral("create_time")),
        ecmaMemberText(entry, QStringLiteral("modify_time")),
        ecmaMemberText(entry, QStringLiteral("type")),
        ecmaToInt32(entry.value(QStringLiteral("size"))));
}
