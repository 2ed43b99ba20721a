#include "FocusOrder.h"

#include <QAbstractScrollArea>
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

void visitWidget(QWidget *w, QWidget *root, QList<QWidget *> &out, QSet<QWidget *> &seen);

void visitLayout(QLayout *layout, QWidget *root, QList<QWidget *> &out, QSet<QWidget *> &seen)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (QWidget *w = item->widget())
            visitWidget(w, root, out, seen);
        else if (QLayout *inner = item->layout())
            visitLayout(inner, root, out, seen);
    }
}

void visitWidget(QWidget *w, QWidget *root, QList<QWidget *> &out, QSet<QWidget *> &seen)
{
    if (seen.contains(w) || (w != root && w->isWindow()) || !w->isVisibleTo(root))
        return;
    seen.insert(w);
    if (w != root && isTabStop(w, root))
        out.append(w);
    // A scroll area's page is not in a layout of the area; its frame and bars are no stops.
    if (auto *area = qobject_cast<QScrollArea *>(w)) {
        if (area->widget())
            visitWidget(area->widget(), root, out, seen);
        return;
    }
    if (qobject_cast<QAbstractScrollArea *>(w))
        return;
    if (QLayout *layout = w->layout())
        visitLayout(layout, root, out, seen);
}

} // namespace

QList<QWidget *> tabStopsInLayoutOrder(QWidget *root)
{
    QList<QWidget *> out;
    QSet<QWidget *> seen;
    visitWidget(root, root, out, seen);
    // What no layout places keeps its place in the widgets' own chain, after the rest.
    for (QWidget *w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
        if (!seen.contains(w) && root->isAncestorOf(w) && isTabStop(w, root) && w->window() == root->window()) {
            seen.insert(w);
            out.append(w);
        }
    }
    return out;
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
    if (at < 0)
        to = next ? 0 : stops.size() - 1;
    else
        to = (at + (next ? 1 : stops.size() - 1)) % stops.size();
    QWidget *target = stops.at(to);
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // A scrolling page brings the control into view.
    for (QWidget *p = target->parentWidget(); p && p != root; p = p->parentWidget()) {
        if (auto *area = qobject_cast<QScrollArea *>(p)) {
            area->ensureWidgetVisible(target);
            break;
        }
    }
    return true;
}
