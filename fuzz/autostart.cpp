// The XDG autostart entry reader and the Exec value's splitting; the entry written for a program reads
// back as enabled with that program.
#include "platform/linux/autostart.h"
#include "fuzzsupport.h"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray input = fuzz::bytes(data, size);
  if (const auto entry = AutostartLoginItem::parse(input)) (void)AutostartLoginItem::splitExec(entry->exec);
  const QString text = QString::fromUtf8(input);
  (void)AutostartLoginItem::splitExec(text);
  if (const auto written = AutostartLoginItem::entryFor(text)) {
    const auto back = AutostartLoginItem::parse(*written);
    fuzz::check(back && !back->disabled, "written entry does not read back enabled");
    const auto args = AutostartLoginItem::splitExec(back->exec);
    fuzz::check(args && args->size() == 2 && args->at(0) == text &&
                    args->at(1) == QLatin1String(AutostartLoginItem::kArgument),
                "written entry names another program");
  }
  return 0;
}
