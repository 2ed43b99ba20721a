#include "Theme.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>
#include <QStyleFactory>
#include <QWidget>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// The portal wraps the value in one variant in its signal and in two in its Read answer;
// other implementations differ, so every layer is peeled.
bool isDarkScheme(QVariant value)
{
    for (int depth = 0; depth < 8 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        value = qvariant_cast<QDBusVariant>(value).variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    return ok && scheme == 1;
}

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

QColor mix(const QColor &a, const QColor &b, qreal t)
{
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

} // namespace

Theme *Theme::instance()
{
    static QPointer<Theme> theme;
    if (!theme)
        theme = new Theme(QCoreApplication::instance(), true);
    return theme;
}

Theme::Theme(QObject *parent, bool drivesApplication) : QObject(parent), m_drivesApplication(drivesApplication)
{
    qRegisterMetaType<QDBusVariant>();
    if (m_drivesApplication)
        applyToApplication();
    askPortal();
}

const AppColors &Theme::palette() const
{
    return m_dark ? AppColors::darkPalette() : AppColors::light();
}

void Theme::setChoice(ThemeChoice choice)
{
    m_choice = choice;
    update();
}

void Theme::askPortal()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // A subscription made before a portal appears still receives its signals.
    bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read =
        QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearanceGroup << colorSchemeKey;
    // Start-up never waits for the answer: the palette is light until it comes.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    const quint64 changesBefore = m_changesSeen;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, changesBefore](QDBusPendingCallWatcher *call) {
        // A change signalled while the answer was under way is newer than the answer.
        if (m_changesSeen == changesBefore)
            onPortalReply(call);
        call->deleteLater();
    });
}

void Theme::onPortalReply(QDBusPendingCallWatcher *call)
{
    const QDBusPendingReply<QDBusVariant> reply = *call;
    if (reply.isError())
        return;
    setSystemDark(isDarkScheme(reply.reply().arguments().value(0)));
}

void Theme::onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    if (group != appearanceGroup || key != colorSchemeKey)
        return;
    ++m_changesSeen;
    setSystemDark(isDarkScheme(QVariant::fromValue(value)));
}

void Theme::setSystemDark(bool dark)
{
    m_systemDark = dark;
    update();
}

void Theme::update()
{
    const bool dark = m_choice == ThemeChoice::dark || (m_choice == ThemeChoice::system && m_systemDark);
    if (dark == m_dark)
        return;
    m_dark = dark;
    if (m_drivesApplication)
        applyToApplication();
    emit paletteChanged();
}

void Theme::applyToApplication()
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    static bool styled = false;
    if (!styled) {
        styled = true;
        if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion")))
            QApplication::setStyle(fusion);
    }
    const QPalette colors = applicationPalette(palette());
    QApplication::setPalette(colors);
    // The platform theme may give some stock widget classes palettes of their own, which win
    // over the application's: those that still differ after the first change get ours too. Each
    // class costs a pass over every widget, so only those are set.
    static const QList<QByteArray> ownPaletteClasses = [&colors] {
        static const char *const candidates[] = {
            "QToolButton", "QAbstractButton", "QCheckBox", "QRadioButton", "QHeaderView", "QAbstractItemView",
            "QMessageBoxLabel", "QTabBar", "QLabel", "QGroupBox", "QMenu", "QMenuBar", "QTextEdit", "QTextControl",
            "QLineEdit", "QComboBox", "QAbstractSpinBox", "QPlainTextEdit", "QScrollBar"};
        QList<QByteArray> found;
        for (const char *className : candidates)
            if (QApplication::palette(className) != colors)
                found.append(className);
        return found;
    }();
    for (const QByteArray &className : ownPaletteClasses)
        QApplication::setPalette(colors, className.constData());
    // Qt tells windows through their native window; one that has never been shown has none
    // and would keep the old palette for itself and its children.
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (!window->windowHandle()) {
            QEvent change(QEvent::ApplicationPaletteChange);
            QCoreApplication::sendEvent(window, &change);
        }
    }
}

QPalette applicationPalette(const AppColors &c)
{
    QPalette p;
    const QColor white(Qt::white);
    const QColor disabledText = withAlpha(c.secondary, 0.6);
    const QColor button = c.dark ? c.fill : c.card;
    auto all = [&p](QPalette::ColorRole role, const QColor &color) { p.setColor(QPalette::All, role, color); };
    all(QPalette::Window, c.canvas);
    all(QPalette::WindowText, c.text);
    all(QPalette::Base, c.card);
    all(QPalette::AlternateBase, c.fill);
    all(QPalette::Text, c.text);
    all(QPalette::PlaceholderText, c.secondary);
    all(QPalette::Button, button);
    all(QPalette::ButtonText, c.text);
    all(QPalette::BrightText, c.danger);
    all(QPalette::Highlight, c.accent);
    all(QPalette::HighlightedText, white);
    all(QPalette::Link, c.accent);
    all(QPalette::LinkVisited, c.accent);
    all(QPalette::ToolTipBase, c.card);
    all(QPalette::ToolTipText, c.text);
    // The bevel roles Fusion draws frames, scroll bars and handles with.
    all(QPalette::Light, c.dark ? mix(c.fill, white, 0.12) : white);
    all(QPalette::Midlight, c.dark ? c.fill : c.canvas);
    all(QPalette::Mid, c.stroke);
    all(QPalette::Dark, c.dark ? mix(c.stroke, QColor(Qt::black), 0.3) : mix(c.stroke, QColor(Qt::black), 0.15));
    all(QPalette::Shadow, QColor(0, 0, 0, c.dark ? 160 : 60));

    p.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    p.setColor(QPalette::Disabled, QPalette::PlaceholderText, withAlpha(c.secondary, 0.4));
    p.setColor(QPalette::Disabled, QPalette::Base, c.dark ? c.canvas : c.fill);
    p.setColor(QPalette::Disabled, QPalette::Button, c.dark ? c.canvas : c.fill);
    p.setColor(QPalette::Disabled, QPalette::Highlight, c.stroke);
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, c.secondary);
    p.setColor(QPalette::Inactive, QPalette::Highlight, withAlpha(c.accent, 0.7));
    return p;
}

void repaintOnThemeChange(QWidget *widget)
{
    QObject::connect(Theme::instance(), &Theme::paletteChanged, widget, qOverload<>(&QWidget::update));
}
