#include "ScreenFactories.h"

#include "Shell/AppModel.h"
#include "Shell/GoogleSignIn.h"
#include "Theme/Fonts.h"
#include "Theme/SecondaryButton.h"
#include "Theme/Theme.h"
#include "Theme/ThemedLabel.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

// Until the conversation screen and the sheets are plugged in: a panel naming what it stands for.
QWidget *standIn(const QString &what)
{
    auto *panel = new QWidget;
    auto *layout = new QVBoxLayout(panel);
    auto *label = new ThemedLabel(what, uiFont(13), [](const AppColors &c) { return c.secondary; });
    label->setObjectName(QStringLiteral("standInLabel"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return panel;
}

QDialog *standInSheet(const QString &what)
{
    auto *dialog = new QDialog;
    dialog->resize(420, 240);
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(standIn(what), 1);
    auto *row = new QHBoxLayout;
    row->addStretch();
    auto *done = new SecondaryButton(QStringLiteral("Done"));
    QObject::connect(done, &QAbstractButton::clicked, dialog, &QDialog::accept);
    row->addWidget(done);
    layout->addLayout(row);
    return dialog;
}

} // namespace

ScreenFactories ScreenFactories::withDefaults(ChatRepository &, AppModel &) const
{
    ScreenFactories out = *this;
    if (!out.googleToken)
        out.googleToken = [] { return GoogleSignIn::instance()->idToken(); };
    if (!out.cancelGoogle)
        out.cancelGoogle = [] { GoogleSignIn::instance()->cancel(); };
    if (!out.conversation)
        out.conversation = [](QString botId) { return standIn(botId); };
    if (!out.contactEditor)
        out.contactEditor = [](std::optional<QString> botId) {
            return standInSheet(AppModel::Sheet::contact(std::move(botId)).id());
        };
    if (!out.settings)
        out.settings = [] { return standInSheet(AppModel::Sheet::settings().id()); };
    if (!out.opener)
        out.opener = defaultUrlOpener();
    return out;
}
