#pragma once
// The core's view models as QML types: each screen makes its own (ContentModel for the window's
// content, ServiceRows for the lists screen, ExclusionSheet for one presentation of the sheet) and gives
// it Backend.vpn.
#include "core/exclusions/exclusionsheet.h"
#include "core/lists/servicerows.h"
#include "core/window/contentmodel.h"

#include <QtQml/qqml.h>

namespace tessel::ui {

struct ContentModelForeign {
  Q_GADGET
  QML_FOREIGN(tessel::ContentModel)
  QML_NAMED_ELEMENT(ContentModel)
};

struct ServiceRowsForeign {
  Q_GADGET
  QML_FOREIGN(tessel::ServiceRows)
  QML_NAMED_ELEMENT(ServiceRows)
};

struct ExclusionSheetForeign {
  Q_GADGET
  QML_FOREIGN(tessel::ExclusionSheet)
  QML_NAMED_ELEMENT(ExclusionSheet)
};

} // namespace tessel::ui
