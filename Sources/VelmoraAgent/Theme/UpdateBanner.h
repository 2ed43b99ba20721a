// The offer of a newer release: "New version available" and "Verbly <version>", a "Later"
// button and a "Download" button, on an accentSoft rounded card. Download hands the address to
// the opener and leaves the banner in place; Later calls the owner, which removes the banner.
#pragma once

#include <QUrl>
#include <QWidget>
#include <functional>

class PlainButton;
class PrimaryButton;
class QLabel;

// Whether an offered download address may be opened: https, or http when the program's
// service itself is reached over http (a local test service); with a host in either case.
// Any other scheme (file:, javascript:, a custom scheme that starts a local program) is not.
bool isOpenableDownloadUrl(const QUrl &url, const QUrl &serviceBaseUrl);

class UpdateBanner : public QWidget {
    Q_OBJECT
public:
    using Opener = std::function<bool(QUrl)>;

    // serviceBaseUrl defaults to the program's service address.
    UpdateBanner(const QString &version, const QUrl &url, std::function<void()> onLater, Opener opener = {},
                 QWidget *parent = nullptr, QUrl serviceBaseUrl = {});

    void setUpdate(const QString &version, const QUrl &url);
    QString version() const { return m_version; }
    QUrl url() const { return m_url; }

    QLabel *titleLabel() const { return m_titleLabel; }
    QLabel *versionLabel() const { return m_versionLabel; }
    PlainButton *laterButton() const { return m_later; }
    PrimaryButton *downloadButton() const { return m_download; }

    // Opens the address through the opener when it may be opened; false otherwise.
    bool download();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_version;
    QUrl m_url;
    std::function<void()> m_onLater;
    Opener m_opener;
    QUrl m_serviceBaseUrl;
    QLabel *m_titleLabel;
    QLabel *m_versionLabel;
    PlainButton *m_later;
    PrimaryButton *m_download;
};
