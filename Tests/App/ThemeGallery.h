// Every shared control in every state on one page, for the gallery test and the theme benchmark.
#pragma once

#include "Theme/Avatar.h"
#include "Theme/BrandMark.h"
#include "Theme/Chip.h"
#include "Theme/Fonts.h"
#include "Theme/ChipChoices.h"
#include "Theme/IconButton.h"
#include "Theme/LabeledField.h"
#include "Theme/LevelChoices.h"
#include "Theme/LevelTag.h"
#include "Theme/NoticeView.h"
#include "Theme/PrimaryButton.h"
#include "Theme/SecondaryButton.h"
#include "Theme/SectionLabel.h"
#include "Theme/Spinner.h"
#include "Theme/ToggleTags.h"
#include "Theme/TranslucentBackground.h"
#include "Theme/UpdateBanner.h"
#include "Theme/VersionLabel.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

// build creates root without a parent, and the caller owns it. Every control is added through
// layouts installed on root and so belongs to root. The pointers kept here dangle once root is
// deleted.
struct ThemeGallery {
    QWidget *root = nullptr;
    PrimaryButton *primary = nullptr, *primaryPressed = nullptr, *primaryDisabled = nullptr, *primaryBusy = nullptr;
    SecondaryButton *secondary = nullptr, *secondaryPressed = nullptr, *destructive = nullptr;
    IconButton *iconFilled = nullptr, *iconHovered = nullptr, *iconFilledDisabled = nullptr;
    Chip *chipPlain = nullptr, *chipHovered = nullptr, *chipSelected = nullptr, *chipTinted = nullptr,
         *chipTintedSelected = nullptr, *chipDisabled = nullptr;
    // Holds the chips in the order they are built: index 1 is 中文 and index 3 is ภาษาไทย, the two
    // that build selects.
    QList<Chip *> scriptChips;
    LevelTag *levelTag = nullptr;
    Avatar *avatar = nullptr;
    BrandMark *brandMark = nullptr;
    PulsingMark *pulsingMark = nullptr;
    Motto *motto = nullptr;
    LabeledField *field = nullptr;
    UpdateBanner *banner = nullptr;
    NoticeView *notice = nullptr;
    TranslucentBackground *glass = nullptr;

    // Sends a synthetic Enter event directly to the widget, so a control that reacts to Enter
    // shows its hover state without a real pointer over it. No Leave event follows.
    static void hover(QWidget *widget)
    {
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(widget, &enter);
    }

    static ThemeGallery build()
    {
        // The page is built from top to bottom. Each call to row appends a new horizontal layout
        // to the page, so rows appear in the order they are created.
        ThemeGallery g;
        g.root = new QWidget;
        g.root->setWindowTitle(QStringLiteral("Verbly controls"));
        // The layout is installed on root at once, so every widget added to it or to its rows
        // below is reparented to root.
        auto *page = new QVBoxLayout(g.root);
        page->setContentsMargins(20, 20, 20, 20);
        page->setSpacing(14);
        auto row = [page] {
            auto *r = new QHBoxLayout;
            r->setSpacing(12);
            page->addLayout(r);
            return r;
        };

        page->addWidget(new SectionLabel(QStringLiteral("Buttons")));
        auto *buttons = row();
        g.primary = new PrimaryButton(QStringLiteral("Start chatting"));
        g.primaryPressed = new PrimaryButton(QStringLiteral("Pressed"));
        g.primaryPressed->setDown(true);
        g.primaryDisabled = new PrimaryButton(QStringLiteral("Disabled"));
        g.primaryDisabled->setEnabled(false);
        g.primaryBusy = new PrimaryButton(QStringLiteral("Continue with Google"));
        g.primaryBusy->setBusy(true);
        // Busy and disabled are set together on the same button.
        g.primaryBusy->setEnabled(false);
        // Not kept in the struct. It is only drawn, with a symbol beside its text.
        auto *withSymbol = new PrimaryButton(QStringLiteral("Continue with Google"));
        withSymbol->setSymbol(Symbol::personCropCircleFill);
        // The static casts give the initializer list a single element type, QWidget *, so it can
        // hold controls of different classes.
        for (QWidget *w : {static_cast<QWidget *>(g.primary), static_cast<QWidget *>(g.primaryPressed),
                           static_cast<QWidget *>(g.primaryDisabled), static_cast<QWidget *>(g.primaryBusy),
                           static_cast<QWidget *>(withSymbol)})
            buttons->addWidget(w);
        buttons->addStretch();

        auto *secondaries = row();
        g.secondary = new SecondaryButton(QStringLiteral("New contact"));
        g.secondaryPressed = new SecondaryButton(QStringLiteral("Pressed"));
        g.secondaryPressed->setDown(true);
        g.destructive = new SecondaryButton(QStringLiteral("Delete contact"));
        g.destructive->setDestructive(true);
        // Adds a title containing an ampersand to the page, as the R&B chip does below.
        auto *rockAndRoll = new SecondaryButton(QStringLiteral("Rock & Roll"));
        for (QWidget *w : {static_cast<QWidget *>(g.secondary), static_cast<QWidget *>(g.secondaryPressed),
                           static_cast<QWidget *>(g.destructive), static_cast<QWidget *>(rockAndRoll)})
            secondaries->addWidget(w);
        auto *full = new SecondaryButton(QStringLiteral("Full width"));
        full->setFullWidth(true);
        // Stretch factor 1 lets this full-width button take whatever width the row has left over.
        secondaries->addWidget(full, 1);

        auto *icons = row();
        const Symbol symbols[] = {Symbol::checkmark,     Symbol::xmark,          Symbol::xmarkCircleFill,
                                  Symbol::arrowClockwise, Symbol::plus,          Symbol::gearshape,
                                  Symbol::magnifyingglass, Symbol::personCropCircleFill, Symbol::bubbleLeftFill,
                                  Symbol::micFill,       Symbol::arrowUp,        Symbol::globe,
                                  Symbol::squareAndPencil, Symbol::chevronLeft,  Symbol::chevronRight,
                                  Symbol::chevronUp,     Symbol::chevronDown};
        // One 30-pixel IconButton, built with false as its second argument, for each of the 17
        // symbols, so each symbol is drawn once.
        for (Symbol symbol : symbols) {
            auto *button = new IconButton(30, false);
            button->setSymbol(symbol);
            icons->addWidget(button);
        }
        icons->addStretch();
        auto *iconStates = row();
        g.iconHovered = new IconButton(30, false);
        g.iconHovered->setSymbol(Symbol::gearshape);
        g.iconFilled = new IconButton(30, true);
        g.iconFilled->setSymbol(Symbol::arrowUp);
        g.iconFilledDisabled = new IconButton(30, true);
        g.iconFilledDisabled->setSymbol(Symbol::arrowUp);
        g.iconFilledDisabled->setEnabled(false);
        auto *iconDisabled = new IconButton(30, false);
        iconDisabled->setSymbol(Symbol::micFill);
        iconDisabled->setEnabled(false);
        auto *iconPressed = new IconButton(30, false);
        iconPressed->setSymbol(Symbol::squareAndPencil);
        iconPressed->setDown(true);
        auto *text = new IconButton(30, false);
        // A text label in place of a symbol, with its own font from uiFont(11, FontWeight::bold).
        text->setLabelText(QStringLiteral("Abc"));
        text->setLabelFont(uiFont(11, FontWeight::bold));
        // Sizes 44 and 24 sit beside the 30-pixel buttons in the same row.
        auto *big = new IconButton(44, true);
        big->setSymbol(Symbol::micFill);
        auto *small = new IconButton(24, false);
        small->setSymbol(Symbol::xmarkCircleFill);
        for (QWidget *w : {static_cast<QWidget *>(g.iconHovered), static_cast<QWidget *>(g.iconFilled),
                           static_cast<QWidget *>(g.iconFilledDisabled), static_cast<QWidget *>(iconDisabled),
                           static_cast<QWidget *>(iconPressed), static_cast<QWidget *>(text), static_cast<QWidget *>(big),
                           static_cast<QWidget *>(small)})
            iconStates->addWidget(w);
        auto *spinner = new Spinner;
        spinner->setColor(QColor(0x25, 0x63, 0xEB));
        iconStates->addWidget(spinner);
        iconStates->addStretch();

        page->addWidget(new SectionLabel(QStringLiteral("Chips")));
        auto *chips = row();
        g.chipPlain = new Chip(QStringLiteral("Travel"));
        g.chipHovered = new Chip(QStringLiteral("Hovered"));
        g.chipSelected = new Chip(QStringLiteral("Cooking"));
        g.chipSelected->setSelected(true);
        g.chipTinted = new Chip(QStringLiteral("B2"));
        // Both tinted chips use levelColor with false as its second argument. C1 is also selected,
        // so a tint shows both with and without selection.
        g.chipTinted->setTint(levelColor(CefrLevel::b2, false));
        g.chipTintedSelected = new Chip(QStringLiteral("C1"));
        g.chipTintedSelected->setTint(levelColor(CefrLevel::c1, false));
        g.chipTintedSelected->setSelected(true);
        g.chipDisabled = new Chip(QStringLiteral("Disabled"));
        g.chipDisabled->setEnabled(false);
        auto *rnb = new Chip(QStringLiteral("R&B"));
        for (QWidget *w : {static_cast<QWidget *>(g.chipPlain), static_cast<QWidget *>(g.chipHovered),
                           static_cast<QWidget *>(g.chipSelected), static_cast<QWidget *>(g.chipTinted),
                           static_cast<QWidget *>(g.chipTintedSelected), static_cast<QWidget *>(g.chipDisabled),
                           static_cast<QWidget *>(rnb)})
            chips->addWidget(w);
        chips->addStretch();
        auto *scripts = row();
        // Ten titles across scripts, among them right-to-left Arabic, Thai and Devanagari with
        // combining marks, CJK, and emoji mixed with Latin text.
        for (const QString &title :
             {QStringLiteral("日本語"), QStringLiteral("中文"), QStringLiteral("한국어"), QStringLiteral("ภาษาไทย"),
              QStringLiteral("🍜 Ramen"), QStringLiteral("Música ⚽"), QStringLiteral("Русский"),
              QStringLiteral("Ελληνικά"), QStringLiteral("العربية"), QStringLiteral("हिन्दी")}) {
            auto *chip = new Chip(title);
            g.scriptChips.append(chip);
            scripts->addWidget(chip);
        }
        // These indexes point into the ten chips just made, so the title list above must keep at
        // least four entries.
        g.scriptChips[1]->setSelected(true);
        g.scriptChips[3]->setSelected(true);
        scripts->addStretch();

        // These three controls are added to the page directly rather than to a row, so each one
        // takes a line of the page to itself.
        auto *levels = new LevelChoices;
        levels->setSelected(CefrLevel::b1);
        page->addWidget(levels);
        auto *tags = new ToggleTags;
        tags->setTips({QStringLiteral("Music"), QStringLiteral("Cooking"), QStringLiteral("Travel"),
                       QStringLiteral("Films"), QStringLiteral("Football"), QStringLiteral("Art")});
        // The value is given in lower case, comma-separated, while the tips are capitalized.
        tags->setValue(QStringLiteral("music, travel"));
        page->addWidget(tags);
        auto *choices = new ChipChoices;
        // Each option is a key paired with a shown title, and the selection is made by key, here
        // "medium".
        choices->setOptions({{QStringLiteral("short"), QStringLiteral("Short")},
                             {QStringLiteral("medium"), QStringLiteral("Medium")},
                             {QStringLiteral("long"), QStringLiteral("Long")}});
        choices->setSelected(QStringLiteral("medium"));
        page->addWidget(choices);

        page->addWidget(new SectionLabel(QStringLiteral("Views")));
        auto *views = row();
        g.avatar = new Avatar(44);
        BotProfile bot;
        bot.displayName = QStringLiteral("Lena Park");
        bot.accent = QStringLiteral("#DB2626");
        g.avatar->setBot(bot);
        views->addWidget(g.avatar);
        // The second avatar gets a blank name and an accent that is not a colour, which puts those
        // inputs on the page beside valid ones.
        for (const auto &[name, accent] : {std::pair{QStringLiteral("Yuki 雪"), QStringLiteral("#1AA369")},
                                           std::pair{QStringLiteral("   "), QStringLiteral("not a colour")}}) {
            auto *a = new Avatar(32);
            BotProfile b;
            b.displayName = name;
            b.accent = accent;
            a->setBot(b);
            views->addWidget(a);
        }
        // One tag for each level from A1 to C2. levelTag keeps only the first, the A1 tag.
        for (CefrLevel level : {CefrLevel::a1, CefrLevel::a2, CefrLevel::b1, CefrLevel::b2, CefrLevel::c1, CefrLevel::c2}) {
            auto *tag = new LevelTag(level);
            if (!g.levelTag)
                g.levelTag = tag;
            views->addWidget(tag, 0, Qt::AlignVCenter);
        }
        views->addWidget(new VersionLabel, 0, Qt::AlignVCenter);
        views->addStretch();

        auto *marks = row();
        // Brand marks at sizes 108 and 30 and mottos at 11 and 18, so each control is drawn at a
        // large and a small size.
        g.brandMark = new BrandMark(108);
        g.pulsingMark = new PulsingMark;
        auto *smallMark = new BrandMark(30);
        g.motto = new Motto(11);
        marks->addWidget(g.brandMark);
        marks->addWidget(g.pulsingMark);
        marks->addWidget(smallMark);
        marks->addWidget(g.motto);
        marks->addWidget(new Motto(18));
        marks->addStretch();

        page->addWidget(new SectionLabel(QStringLiteral("Fields")));
        auto *fields = row();
        g.field = new LabeledField(QStringLiteral("Your name"), QStringLiteral("What should we call you?"));
        auto *noted = new LabeledField(QStringLiteral("Languages"), QStringLiteral("Spanish, Japanese"),
                                       QStringLiteral("Separate them with commas."));
        noted->setText(QStringLiteral("Spanish, 日本語, ภาษาไทย"));
        // No note, unlike the Languages field beside it.
        auto *multi = new LabeledField(QStringLiteral("Notes"), QStringLiteral("Anything the contact should know"),
                                       std::nullopt, true);
        // Stretch 1 and top alignment give the three fields equal shares of the row's width and
        // line them up at their tops when one is taller.
        fields->addWidget(g.field, 1, Qt::AlignTop);
        fields->addWidget(noted, 1, Qt::AlignTop);
        fields->addWidget(multi, 1, Qt::AlignTop);

        // The banner's callbacks do nothing or return true for every URL, and it has no parent
        // until the page's layout adopts it.
        g.banner = new UpdateBanner(QStringLiteral("1.5.0"), QUrl(QStringLiteral("https://example.com/verbly.deb")),
                                    [] {}, [](QUrl) { return true; }, nullptr,
                                    QUrl(QStringLiteral("https://example.com/")));
        page->addWidget(g.banner);

        auto *floating = row();
        g.notice = new NoticeView(QStringLiteral("Couldn't reach the service. Check your connection."));
        floating->addWidget(g.notice, 0, Qt::AlignVCenter);
        g.glass = new TranslucentBackground;
        // The translucent background gets a fixed size. Its label is a child widget outside any
        // layout, placed by move at (16, 20).
        g.glass->setFixedSize(220, 60);
        auto *glassText = new QLabel(QStringLiteral("la mer · the sea"), g.glass);
        // Plain text format keeps the label from reading its text as rich text.
        glassText->setTextFormat(Qt::PlainText);
        glassText->setFont(uiFont(14, FontWeight::semibold));
        glassText->setStyleSheet(QStringLiteral("color: white"));
        glassText->move(16, 20);
        floating->addWidget(g.glass);
        floating->addStretch();
        // The final stretch keeps the rows packed at the top when the window is taller than the
        // page needs.
        page->addStretch();

        // Hover events are sent last, after every setter in build has run on these controls, and
        // before root has been shown.
        hover(g.iconHovered);
        hover(g.chipHovered);
        return g;
    }
};
