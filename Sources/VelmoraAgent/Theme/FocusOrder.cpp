#include "FocusOrder.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QLayout>
#include <QScrollArea>
#include <QSet>
#include <QWidget>

namespace {

bool isTabStop(const QWidget *w, const QWidget *root)
{
    return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !w->focusProxy() && w->isEnabled() &&
           w->isVisibleTo(root);
}

// Collects the tab stops under `root` in layout order; with `everything`, every widget, shown or
// not, so that a control being hidden still has its place.
struct Visit {
    QWidget *root;
    bool everything;
    QList<QWidget *> out;
    QSet<QWidget *> seen;

    void layout(QLayout *layout)
    {
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem *item = layout->itemAt(i);
            if (QWidget *w = item->widget())
                widget(w);
            else if (QLayout *inner = item->layout())
                this->layout(inner);
        }
    }

    void widget(QWidget *w)
    {
        if (seen.contains(w) || (w != root && w->isWindow()) || (!everything && !w->isVisibleTo(root)))
            return;
        seen.insert(w);
        if (w != root && (everything || isTabStop(w, root)))
            out.append(w);
        // A scroll area's page is not in a layout of the area; its frame and bars are no stops.
        if (auto *area = qobject_cast<QScrollArea *>(w)) {
            if (area->widget())
                widget(area->widget());
            return;
        }
        if (qobject_cast<QAbstractScrollArea *>(w))
            return;
        if (QLayout *l = w->layout())
            layout(l);
    }
};

} // namespace

QList<QWidget *> tabStopsInLayoutOrder(QWidget *root)
{
    Visit visit{root, false, {}, {}};
    visit.widget(root);
    // What no layout places keeps its place in the widgets' own chain, after the rest.
    for (QWidget *w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
        if (!visit.seen.contains(w) && root->isAncestorOf(w) && isTabStop(w, root) && w->window() == root->window()) {
            visit.seen.insert(w);
            visit.out.append(w);
        }
    }
    return visit.out;
}

bool moveFocusInLayoutOrder(QWidget *root, bool next)
{
    const QList<QWidget *> stops = tabStopsInLayoutOrder(root);
    if (stops.isEmpty())
        return false;
    QWidget *current = root->focusWidget();
    qsizetype at = -1;
    // The focused control, or the stop that holds it (a field's editor inside a frame).
    for (QWidget *w = current; w && at < 0 && w != root; w = w->parentWidget())
        at = stops.indexOf(w);
    qsizetype to = 0;
    if (at >= 0) {
        to = (at + (next ? 1 : stops.size() - 1)) % stops.size();
    } else {
        to = next ? 0 : stops.size() - 1;
        // A focused control that is no stop any more is being hidden (Qt then asks for the next
        // control): the focus goes on from the place it had, as along Qt's own focus chain,
        // rather than back to the top.
        if (current && root->isAncestorOf(current)) {
            Visit all{root, true, {}, {}};
            all.widget(root);
            qsizetype place = -1;
            for (QWidget *w = current; w && place < 0 && w != root; w = w->parentWidget())
                place = all.out.indexOf(w);
            for (qsizetype step = 1; place >= 0 && step < all.out.size(); ++step) {
                const qsizetype i = (place + (next ? step : all.out.size() - step)) % all.out.size();
                if (const qsizetype stop = stops.indexOf(all.out.at(i)); stop >= 0) {
                    to = stop;
                    break;
                }
            }
        }
    }
    focusIntoView(stops.at(to), next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void focusIntoView(QWidget *target, Qt::FocusReason reason)
{
    target->setFocus(reason);
    // A scrolling page brings the control into view.
    for (QWidget *p = target->parentWidget(); p && !p->isWindow(); p = p->parentWidget()) {
        if (auto *area = qobject_cast<QScrollArea *>(p)) {
            // Where it stands once what was just shown or hidden is laid out.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            area->ensureWidgetVisible(target);
            break;
        }
    }
}
