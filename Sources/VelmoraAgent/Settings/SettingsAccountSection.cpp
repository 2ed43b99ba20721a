/*
 * Shows the signed-in account's email and its daily reply allowance, with Sign out and Delete
 * account buttons whose clicks are passed on as the section's own signals. setAccount refreshes
 * both texts. setDeleting relabels and locks the delete button while a deletion runs.
 */
#include "Settings/SettingsAccountSection.h"

#include "Theme/AccessibleWidget.h"
#include "Theme/Fonts.h"
#include "Theme/SecondaryButton.h"
#include "Theme/ThemedLabel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

SettingsAccountSection::SettingsAccountSection(QWidget *parent)
    : QWidget(parent),
      m_email(new ThemedLabel(QString(), uiFont(14), [](const AppColors &p) { return p.text; }, this)),
      m_allowance(new ThemedLabel(QString(), uiFont(12), [](const AppColors &p) { return p.secondary; }, this)),
      m_signOut(new SecondaryButton(u"Sign out"_s, this)),
      m_delete(new SecondaryButton(u"Delete account"_s, this))
{
    // Both labels take the paragraph text role for assistive technology.
    for (QLabel *text : {static_cast<QLabel *>(m_email), static_cast<QLabel *>(m_allowance)})
        Accessibility::setTextRole(text, QAccessible::Paragraph);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_email);
    texts->addWidget(m_allowance);
    column->addLayout(texts);

    m_delete->setDestructive(true);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_signOut);
    buttons->addWidget(m_delete);
    buttons->addStretch(1);
    column->addLayout(buttons);

    connect(m_signOut, &QAbstractButton::clicked, this, &SettingsAccountSection::signOutRequested);
    connect(m_delete, &QAbstractButton::clicked, this, &SettingsAccountSection::deleteRequested);
}

void SettingsAccountSection::setAccount(const Account &account)
{
    // Each text is compared first, so repeating a call with the same account leaves the labels
    // untouched.
    if (m_email->text() != account.email)
        m_email->setText(account.email);
    const QString allowance = allowanceText(account);
    if (m_allowance->text() != allowance)
        m_allowance->setText(allowance);
}

void SettingsAccountSection::setDeleting(bool deleting)
{
    // While deleting, the button reads "Deleting…" and cannot be clicked again; passing false
    // restores its title and enables it.
    m_delete->setTitle(deleting ? u"Deleting…"_s : u"Delete account"_s);
    m_delete->setEnabled(!deleting);
}

QString SettingsAccountSection::allowanceText(const Account &account)
{
    // For example, 7 replies left of a limit of 20 gives "7 of 20 replies left today".
    return QString::number(account.repliesLeft()) + u" of "_s + QString::number(account.dailyLimit)
        + u" replies left today"_s;
}
