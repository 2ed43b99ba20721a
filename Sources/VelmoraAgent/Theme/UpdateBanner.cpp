/*
 * Builds the update card: two wrapping labels beside a Later button and a Download button, painted
 * on a rounded accentSoft fill. setUpdate can swap the version and address after construction.
 * download opens the address only through isOpenableDownloadUrl and the injected opener, which
 * defaults to the desktop's own.
 */
#include "UpdateBanner.h"

#include "AppIdentity.h"
#include "Fonts.h"
#include "PlainButton.h"
#include "PrimaryButton.h"
#include "Shapes.h"
#include "Theme.h"
#include "ThemedLabel.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

// A wrapped label is never narrower than its widest word, so that no word is cut.
static void keepWordsWhole(QLabel *label)
{
    int widest = 0;
    const QFontMetrics metrics(label->font());
    // Only spaces split words and runs of spaces give no empty words, so "New  version" measures
    // "New" and "version".
    for (const QString &word : label->text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
        widest = std::max(widest, metrics.horizontalAdvance(word));
    // One pixel over the widest word: a widest word of 57 px gives a minimum of 58.
    label->setMinimumWidth(widest + 1);
}

bool isOpenableDownloadUrl(const QUrl &url, const QUrl &serviceBaseUrl)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && serviceBaseUrl.scheme().toLower() == QLatin1String("http");
}

UpdateBanner::UpdateBanner(const QString &version, const QUrl &url, std::function<void()> onLater, Opener opener,
                           QWidget *parent, QUrl serviceBaseUrl)
    : QWidget(parent), m_onLater(std::move(onLater)),
      m_opener(opener ? std::move(opener) : Opener([](QUrl u) { return QDesktopServices::openUrl(u); })),
      m_serviceBaseUrl(serviceBaseUrl.isEmpty() ? AppIdentity::apiBaseURL() : std::move(serviceBaseUrl))
{
    // Left margin 14, the other sides 8.
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 8, 8, 8);
    row->setSpacing(10);
    auto *texts = new QWidget(this);
    auto *column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    m_titleLabel = new ThemedLabel(QStringLiteral("New version available"), uiFont(13, FontWeight::semibold),
                                   [](const AppColors &c) { return c.text; }, texts);
    m_versionLabel =
        new ThemedLabel({}, uiFont(11, FontWeight::medium), [](const AppColors &c) { return c.secondary; }, texts);
    // In a narrow list the buttons keep their size and the two lines wrap instead of being cut.
    for (QLabel *label : {m_titleLabel, m_versionLabel}) {
        label->setWordWrap(true);
        // A horizontal policy of Ignored lets the label shrink below its one-line width, so it
        // wraps; the minimum width from keepWordsWhole is set explicitly on it.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        column->addWidget(label);
    }
    keepWordsWhole(m_titleLabel);
    // A word-wrapped label can be given more height than its text needs; the two lines keep
    // together in the middle all the same.
    m_titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    m_versionLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Maximum vertically: the text block is never taller than its labels ask for.
    texts->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Maximum);
    row->addWidget(texts, 1, Qt::AlignVCenter);
    m_later = new PlainButton(QStringLiteral("Later"), 13, FontWeight::semibold,
                              [](const AppColors &c) { return c.accent; }, this);
    connect(m_later, &QAbstractButton::clicked, this, [this] {
        // An empty onLater leaves the click with no effect.
        if (m_onLater)
            m_onLater();
    });
    row->addWidget(m_later, 0, Qt::AlignVCenter);
    m_download = new PrimaryButton(QStringLiteral("Download"), this);
    connect(m_download, &QAbstractButton::clicked, this, &UpdateBanner::download);
    row->addWidget(m_download, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    repaintOnThemeChange(this);
    // Fills the version label, which must exist by now.
    setUpdate(version, url);
}

void UpdateBanner::setUpdate(const QString &version, const QUrl &url)
{
    m_version = version;
    m_url = url;
    m_versionLabel->setText(AppIdentity::displayName + QLatin1Char(' ') + version);
    // The minimum width is measured again for the new text.
    keepWordsWhole(m_versionLabel);
}

bool UpdateBanner::download()
{
    // The address comes from the service; only a web address is handed to the desktop opener.
    if (!isOpenableDownloadUrl(m_url, m_serviceBaseUrl))
        return false;
    // The opener's answer is not passed on: true means the address was handed over.
    m_opener(m_url);
    return true;
}

void UpdateBanner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The palette is read at paint time, and repaintOnThemeChange in the constructor repaints the
    // card when it changes.
    p.fillPath(continuousRoundedRect(QRectF(rect()), 14), Theme::instance()->palette().accentSoft);
}
