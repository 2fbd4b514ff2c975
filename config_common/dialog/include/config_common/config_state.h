// The one message type between settings pages and their dialog: display key -> value + enabled.
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

struct ConfigValue {
  QVariant value;
  bool enabled = true;
  ConfigValue() = default;
  ConfigValue(const QVariant& v, bool e) : value(v), enabled(e) {}
  bool operator==(const ConfigValue& o) const { return value == o.value && enabled == o.enabled; }
};

// Ordered by key text; a key the state lacks reads as the default ConfigValue.
using ConfigState = QMap<QString, ConfigValue>;
