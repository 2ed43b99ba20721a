/*
 * Builds the signed-out screen as one scrolling column and runs both sign-in paths through one
 * coroutine. continueWithGoogle and the review sheet's submit both reach signIn, which marks the
 * view busy and starts run. run awaits the token or the code sign-in and, if the view still
 * exists, stores the problem, clears the waiting and busy flags and calls refresh. refresh derives
 * the enabled, busy and visible states from those flags and the repository's save problem. The
 * returning-user line is announced once per distinct sentence when the Google button takes the
 * focus.
 */
#include "SignInView.h"

#include "ChatRepository.h"
#include "Screens/ScreenPage.h"
#include "UiState/AppModel.h"
#include "Screens/GoogleSignIn.h"
#include "Theme/Announcer.h"
#include "Theme/BrandMark.h"
#include "Theme/Fonts.h"
#include "Theme/LabeledField.h"
#include "Theme/PlainButton.h"
#include "Theme/PrimaryButton.h"
#include "Theme/SecondaryButton.h"
#include "Theme/Theme.h"
#include "Theme/ThemedLabel.h"
#include "Theme/UpdateBanner.h"
#include "Theme/VersionLabel.h"
#include "VerblyAPI.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

const QString introText = QStringLiteral(
    "AI chat partners that text with you any time, in the language you're learning and about the things you "
    "love. They remember what you share and can message you first to keep the chat going. Point at any word "
    "to see what it means.");

// A wrapped, horizontally centred label; callers wrap it in centred() to cap its line length.
ThemedLabel *wrappedLabel(const QString &text, const QFont &font, ThemedLabel::ColorRole role)
{
    auto *label = new ThemedLabel(text, font, std::move(role));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}

QColor textRole(const AppColors &c) { return c.text; }
QColor secondaryRole(const AppColors &c) { return c.secondary; }

} // namespace

SignInView::SignInView(ChatRepository &repository, AppModel &model, ScreenFactories factories, QWidget *parent)
    : QWidget(parent), m_repository(repository), m_model(model),
      m_factories(factories.withDefaults(repository, model))
{
    setObjectName(QStringLiteral("SignInView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(32, 0, 32, 0);
    column->setSpacing(14);
    m_scroll = ScreenPage::scrollArea(content);
    outer->addWidget(m_scroll);

    m_bannerRow = new QWidget;
    m_bannerLayout = new QVBoxLayout(m_bannerRow);
    m_bannerLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_bannerRow);
    // addSpacing adds to the column's 14-pixel spacing, so 36 − 14 leaves a 36-pixel gap after the
    // banner row; the same subtraction gives the 12, 8 and 16 gaps further down.
    column->addSpacing(36 - 14);

    column->addWidget(new PulsingMark, 0, Qt::AlignHCenter);
    auto *name = new ThemedLabel(QStringLiteral("Verbly"), uiFont(30, FontWeight::bold, -0.4), textRole);
    column->addWidget(name, 0, Qt::AlignHCenter);
    column->addWidget(new Motto(11), 0, Qt::AlignHCenter);
    column->addWidget(ScreenPage::centred(wrappedLabel(introText, uiFont(15), secondaryRole), 460));
    column->addSpacing(12 - 14);

    // Starts empty; refreshReturning fills it and shows or hides its row.
    m_returningLabel = wrappedLabel({}, uiFont(13), textRole);
    m_returningLabel->setObjectName(QStringLiteral("returningLabel"));
    m_returningRow = ScreenPage::centred(m_returningLabel, 460);
    column->addWidget(m_returningRow);

    m_announcer = new Announcer(this);
    m_google = new PrimaryButton(QStringLiteral("Continue with Google"));
    m_google->setObjectName(QStringLiteral("googleButton"));
    // Lets eventFilter see the button's FocusIn and announce the returning line.
    m_google->installEventFilter(this);
    m_google->setSymbol(Symbol::personCropCircleFill);
    m_google->setFullWidth(true);
    connect(m_google, &QAbstractButton::clicked, this, &SignInView::continueWithGoogle);
    column->addWidget(ScreenPage::centred(m_google, 340));

    m_waitingRow = new QWidget;
    auto *waiting = new QHBoxLayout(m_waitingRow);
    waiting->setContentsMargins(0, 0, 0, 0);
    waiting->setSpacing(8);
    waiting->addStretch();
    waiting->addWidget(
        new ThemedLabel(QStringLiteral("Finish signing in with Google in your browser."), uiFont(13), textRole));
    m_waitingCancel = new PlainButton(QStringLiteral("Cancel"), 13, FontWeight::semibold,
                                      [](const AppColors &c) { return c.accent; });
    m_waitingCancel->setObjectName(QStringLiteral("waitingCancel"));
    connect(m_waitingCancel, &QAbstractButton::clicked, this, [this] {
        // The waiting sign-in ends as cancelled; its task puts the screen back.
        if (m_factories.cancelGoogle)
            m_factories.cancelGoogle();
    });
    waiting->addWidget(m_waitingCancel);
    waiting->addStretch();
    column->addWidget(m_waitingRow);

    m_problemLabel = wrappedLabel({}, uiFont(13), [](const AppColors &c) { return c.danger; });
    m_problemLabel->setObjectName(QStringLiteral("problemLabel"));
    m_problemRow = ScreenPage::centred(m_problemLabel, 460);
    column->addWidget(m_problemRow);

    column->addWidget(ScreenPage::centred(
        wrappedLabel(QStringLiteral("Your chats and settings are kept with your account, so they're on every "
                                    "device you sign in to."),
                     uiFont(12), secondaryRole),
        400));
    column->addSpacing(8 - 14);
    column->addWidget(new VersionLabel, 0, Qt::AlignHCenter);
    m_reviewer = new PlainButton(QStringLiteral("Reviewer access"), 11, FontWeight::semibold, secondaryRole);
    m_reviewer->setObjectName(QStringLiteral("reviewerButton"));
    connect(m_reviewer, &QAbstractButton::clicked, this, &SignInView::openReviewSheet);
    column->addWidget(m_reviewer, 0, Qt::AlignHCenter);
    column->addSpacing(16 - 14);
    column->addStretch(1);

    // Return starts the Google sign-in while its button is enabled.
    for (const QKeySequence &key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto *shortcut = new QShortcut(key, this);
        // WindowShortcut lets Return work wherever the focus is in this window; the enabled check
        // stops it from starting a second sign-in while one runs.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (m_google->isEnabled())
                continueWithGoogle();
        });
    }

    connect(&model, &AppModel::updateChanged, this, &SignInView::refreshBanner);
    connect(&repository, &ChatRepository::accountChanged, this, &SignInView::refreshReturning);
    // A sign-out whose signed-out state the disk refuses: said here as the main window says it.
    connect(&repository, &ChatRepository::saveProblemChanged, this, &SignInView::refresh);
    // Each refresh runs once here, so the first paint already matches the model and the
    // repository.
    refreshBanner();
    refreshReturning();
    refresh();
}

SignInView::~SignInView()
{
    // The sheet's parent is the window, not this view, so it would outlive the view; it is deleted
    // on a later turn.
    if (m_sheet)
        m_sheet->deleteLater();
}

// Rethrows the stored exception to choose by type. A cancelled Google step gives no sentence, and
// any other Google failure gives its own sentence. A provider error without a status gives the
// connection sentence, and everything else gives the generic one.
std::optional<QString> SignInView::problemFor(std::exception_ptr failure)
{
    const QString generic = QStringLiteral("Verbly couldn't sign you in. Try again.");
    try {
        std::rethrow_exception(failure);
    } catch (const GoogleSignIn::Failure &google) {
        if (google.kind() == GoogleSignIn::Failure::Kind::cancelled)
            return std::nullopt;
        return google.sentence();
    } catch (const ProviderError &provider) {
        if (!provider.status)
            return QStringLiteral("Couldn't reach Verbly. Check your connection and try again.");
        return generic;
    } catch (...) {
        return generic;
    }
}

void SignInView::continueWithGoogle()
{
    // Both the click and Return land here; while a sign-in runs, this does nothing.
    if (m_busy)
        return;
    signIn(std::nullopt);
}

void SignInView::openReviewSheet()
{
    // Only one sheet at a time, and none while a sign-in runs.
    if (m_busy || m_sheet)
        return;
    auto *sheet = new QDialog(window());
    sheet->setObjectName(QStringLiteral("reviewSheet"));
    sheet->setWindowTitle(QStringLiteral("Reviewer access"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(400);
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(14);
    layout->addWidget(new ThemedLabel(QStringLiteral("Reviewer access"), uiFont(17, FontWeight::bold), textRole));

    // Starts with the code kept from an earlier sheet that was cancelled.
    auto *field = new QLineEdit(m_reviewCode);
    field->setObjectName(QStringLiteral("reviewCodeField"));
    field->setPlaceholderText(QStringLiteral("Access code from the store console"));
    field->setAccessibleName(field->placeholderText());
    field->setFont(uiFont(14));
    field->setMinimumHeight(32);
    insetLikeFields(field);
    layout->addWidget(field);

    auto *row = new QHBoxLayout;
    row->addStretch();
    auto *cancel = new SecondaryButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("reviewCancel"));
    auto *submit = new PrimaryButton(QStringLiteral("Sign in"));
    submit->setObjectName(QStringLiteral("reviewSignIn"));
    row->addWidget(cancel);
    row->addWidget(submit);
    layout->addLayout(row);

    // The submit button follows the kept code, so a code of only spaces never enables it.
    auto enable = [this, submit] { submit->setEnabled(!m_reviewCode.trimmed().isEmpty()); };
    enable();
    // The field is built with the kept code and never set again, so every change is the user's:
    // typed, pasted, or set through a screen reader, voice control or an input method, which
    // never reach textEdited.
    connect(field, &QLineEdit::textChanged, this, [this, enable](const QString &text) {
        m_reviewCode = text;
        enable();
    });
    connect(field, &QLineEdit::returnPressed, this, &SignInView::submitReviewCode);
    connect(submit, &QAbstractButton::clicked, this, &SignInView::submitReviewCode);
    // Escape and "Cancel" close the sheet and keep the code.
    connect(cancel, &QAbstractButton::clicked, sheet, &QDialog::reject);
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        // The pointer is cleared only if it still names this sheet.
        if (m_sheet == sheet)
            m_sheet = nullptr;
        sheet->deleteLater();
    });
    m_sheet = sheet;
    sheet->open();
    field->setFocus();
}

QLineEdit *SignInView::reviewCodeField() const
{
    // Looked up by object name inside the open sheet; null while no sheet is open.
    return m_sheet ? m_sheet->findChild<QLineEdit *>(QStringLiteral("reviewCodeField")) : nullptr;
}

PrimaryButton *SignInView::reviewSignInButton() const
{
    return m_sheet ? m_sheet->findChild<PrimaryButton *>(QStringLiteral("reviewSignIn")) : nullptr;
}

void SignInView::submitReviewCode()
{
    // Return in the field reaches here even while the button is disabled, so a blank code is
    // checked again.
    const QString code = m_reviewCode.trimmed();
    if (code.isEmpty())
        return;
    // Cleared before accept(), so a sheet opened after a submit starts empty, unlike one opened
    // after Cancel.
    m_reviewCode.clear();
    if (m_sheet)
        m_sheet->accept();
    signIn(code);
}

void SignInView::signIn(std::optional<QString> reviewCode)
{
    m_busy = true;
    m_problem.reset();
    // Only the Google path waits on the browser, so only it shows the waiting row with its Cancel.
    if (!reviewCode)
        m_waitingForBrowser = true;
    refresh();
    // run gets guarded pointers and copies instead of this, because the view can be deleted while
    // run is suspended: a successful sign-in makes the root view replace this screen.
    run(QPointer<SignInView>(this), QPointer<ChatRepository>(&m_repository), m_factories.googleToken,
        std::move(reviewCode));
}

QCoro::Task<> SignInView::run(QPointer<SignInView> self, QPointer<ChatRepository> repository,
                              ScreenFactories::GoogleToken googleToken, std::optional<QString> reviewCode)
{
    std::optional<QString> problem;
    try {
        if (reviewCode) {
            // The repository is checked before each use, since it may be gone when the coroutine
            // resumes.
            if (!repository)
                co_return;
            co_await repository->signInWithReviewCode(*reviewCode);
        } else {
            const QString token = co_await googleToken();
            // Once the token arrives the browser step is over, so the waiting row hides while the
            // repository sign-in still runs.
            if (self) {
                self->m_waitingForBrowser = false;
                self->refresh();
            }
            // The user finished in the browser: the sign-in goes on even when the screen has gone.
            if (!repository)
                co_return;
            co_await repository->signInWithGoogleIDToken(token);
        }
    } catch (...) {
        // Any failure, a cancelled token included, becomes a sentence or none; a cancellation
        // leaves m_problem empty, so nothing is shown.
        problem = problemFor(std::current_exception());
    }
    // If the view has gone, there is nothing left to update.
    if (!self)
        co_return;
    self->m_problem = problem;
    self->m_waitingForBrowser = false;
    self->m_busy = false;
    self->refresh();
}

void SignInView::refresh()
{
    m_google->setBusy(m_busy);
    m_google->setEnabled(!m_busy);
    m_reviewer->setEnabled(!m_busy);
    m_waitingRow->setVisible(m_waitingForBrowser);
    // The attempt's failure and the repository's save problem can both show, one per line.
    QStringList problems;
    if (m_problem)
        problems.append(*m_problem);
    if (const std::optional<ChatRepository::SaveProblem> saving = m_repository.saveProblem())
        problems.append(ChatRepository::saveProblemSentence(*saving));
    m_problemLabel->setText(problems.join(QLatin1Char('\n')));
    m_problemRow->setVisible(!problems.isEmpty());
}

void SignInView::refreshBanner()
{
    // The 460 cap matches the width of the text rows below.
    ScreenPage::presentUpdate(m_model, m_factories.opener, m_banner, m_bannerRow, m_bannerLayout, 460);
}

QString SignInView::returningSentence(const ChatRepository &repository)
{
    // A held session comes before the returning email: a locked keyring gets one sentence and any
    // other unreadable keyring another. With neither, the text is empty and refreshReturning hides
    // the row.
    if (const std::optional<ChatRepository::HeldSession> held = repository.heldSession()) {
        // The session is kept, in a keyring this run cannot read: it comes back once it can.
        if (held->keyringLocked)
            return QStringLiteral("Your keyring is locked. Unlock it to pick up where you left off as ") +
                   held->email + QStringLiteral(", or sign in again.");
        return QStringLiteral("Verbly can't reach your keyring right now. Once it's back, you'll pick up where "
                              "you left off as ") +
               held->email + QStringLiteral("; or sign in again.");
    }
    if (const std::optional<QString> email = repository.returningEmail())
        return QStringLiteral("Your session ended. Sign in as ") + *email +
               QStringLiteral(" to pick up where you left off.");
    return {};
}

void SignInView::refreshReturning()
{
    const QString sentence = returningSentence(m_repository);
    m_returningLabel->setText(sentence);
    m_returningRow->setVisible(!sentence.isEmpty());
    // A line that changes while the keyboard is on the button is said at once.
    if (m_google->hasFocus())
        announceReturning();
}

void SignInView::announceReturning()
{
    // A screen reader reads the button the keyboard lands on, not the line above it: the line is
    // said once as the keyboard arrives, and not again while it stays the same.
    const QString sentence = m_returningLabel->text();
    // Nothing is said for an empty line, for a repeat, or while the view is hidden.
    if (sentence.isEmpty() || sentence == m_announced || !isVisible())
        return;
    m_announced = sentence;
    m_announcer->announce(sentence);
}

bool SignInView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_google && event->type() == QEvent::FocusIn)
        announceReturning();
    // The base filter's answer is returned, so the event still reaches the button.
    return QWidget::eventFilter(watched, event);
}
