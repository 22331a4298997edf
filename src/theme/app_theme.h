// The application's one look: the light theme's colours, type and control shapes, for QML
// (the AppTheme singleton) and for C++.
#pragma once

#include <QColor>
#include <QObject>
#include <QQmlEngine>

namespace merlon {

// The colours are fixed literals and every property is CONSTANT with no change signal, so QML
// bindings are not told of a later change. A colour must therefore keep its value after
// construction.
class AppTheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor primary MEMBER m_primary CONSTANT)
    Q_PROPERTY(QColor onPrimary MEMBER m_onPrimary CONSTANT)
    Q_PROPERTY(QColor secondary MEMBER m_secondary CONSTANT)
    Q_PROPERTY(QColor error MEMBER m_error CONSTANT)
    Q_PROPERTY(QColor outline MEMBER m_outline CONSTANT)
    Q_PROPERTY(QColor surface MEMBER m_surface CONSTANT)
    Q_PROPERTY(QColor onSurface MEMBER m_onSurface CONSTANT)
    Q_PROPERTY(QColor background MEMBER m_background CONSTANT)
    Q_PROPERTY(QColor text MEMBER m_text CONSTANT)
    Q_PROPERTY(QColor fieldLabel MEMBER m_fieldLabel CONSTANT)
public:
    // The defaulted parent gives the class the default constructor that the QML engine needs to
    // create the singleton.
    explicit AppTheme(QObject *parent = nullptr) : QObject(parent) {}

private:
    // Red, green, blue; the omitted alpha defaults to 255, so the colours are opaque.
    QColor m_primary{0xFF, 0x7A, 0x00};
    QColor m_onPrimary{0xFF, 0xFF, 0xFF};
    QColor m_secondary{0xB9, 0x47, 0x00};
    QColor m_error{0xE4, 0x55, 0x3F};
    QColor m_outline{0xFF, 0xD4, 0xAD};
    QColor m_surface{0xFF, 0xFF, 0xFF};
    QColor m_onSurface{0x17, 0x12, 0x0D};
    QColor m_background{0xFF, 0xF7, 0xEF};
    QColor m_text{0x17, 0x12, 0x0D};
    QColor m_fieldLabel{0x6D, 0x62, 0x58};
};

} // namespace merlon
