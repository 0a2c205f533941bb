#pragma once

// The service's JSON replies read the ECMAScript way: every value becomes text by
// ToString, numbers become 32-bit fields by ToUint32, flags by ToBoolean.

#include "public.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// ToString: strings unchanged, numbers in their shortest form (512, 0.5, 1e+21),
// true/false/null as words, arrays joined by ",", objects as "[object Object]".
QString ecmaToString(const QJsonValue& value);
// ToNumber.
double ecmaToNumber(const QJsonValue& value);
// ToUint32 (truncated, modulo 2^32), read back as a signed 32-bit field.
qint32 ecmaToInt32(const QJsonValue& value);
// ToBoolean.
bool ecmaToBoolean(const QJsonValue& value);
// A member as text; an absent member reads as the empty text.
QString ecmaMemberText(const QJsonObject& object, const QString& name);

// One entry of a folder listing's "files" array.
FolderStruct folderEntryFromJson(const QJsonObject& entry);
