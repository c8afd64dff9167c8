#include "messageboxalerts.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace tessel::app {

int MessageBoxAlerts::run(const QString &title, const QString &text, const QStringList &buttons) {
  if (!qobject_cast<QApplication *>(QCoreApplication::instance()) || buttons.isEmpty()) return -1;
  QMessageBox box;
  box.setIcon(QMessageBox::Warning);
  box.setWindowTitle(QGuiApplication::applicationDisplayName());
  box.setText(title);
  box.setInformativeText(text);
  // One role for all, so the box keeps the order they were given in.
  QList<QPushButton *> added;
  for (const QString &label : buttons) added << box.addButton(label, QMessageBox::ActionRole);
  box.setDefaultButton(added.first());
  box.setEscapeButton(added.first());
  box.setWindowModality(Qt::ApplicationModal);
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
  return int(added.indexOf(qobject_cast<QPushButton *>(box.clickedButton())));
}

} // namespace tessel::app
