#pragma once
// Links dropped onto the window: wherever one lands, it replaces the link field's text.

#include <QLineEdit>
#include <QMimeData>
#include <QString>
#include <QWidget>

namespace clipwell {

// The link that a drop carries: the first address of a text/uri-list that is not a local file,
// or else the first line of its text/plain; empty when it carries none.
QString dropped_link(const QMimeData* data);

// A link dropped anywhere on window replaces the whole text of link, while link is enabled, and
// the focus goes there; Undo in the field brings the old text back. Nothing starts. A drop that
// carries no link does nothing. The text fields of window take a drop the same way, so that none
// splices a link into its own text.
void take_dropped_links(QWidget* window, QLineEdit* link);

}  // namespace clipwell
