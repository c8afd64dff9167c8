<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name></name>
    <message id="key.down">
        <translation>Сервер сейчас недоступен. Попробуйте ещё раз чуть позже.</translation>
    </message>
    <message id="home.update.title">
        <translation>Доступна новая версия</translation>
    </message>
    <message id="home.update.text">
        <translation>Обновите приложение, чтобы продолжать подключаться.</translation>
    </message>
    <message id="gate.refused.fallback">
        <translation>Сервер отказал в учётке, напишите в поддержку</translation>
    </message>
    <message id="error.decode">
        <translation>Не удалось прочитать данные, так как они имеют неверный формат.</translation>
    </message>
    <message id="url.cancelled">
        <translation>отменено</translation>
    </message>
    <message id="url.badURL">
        <translation>Неверный URL.</translation>
    </message>
    <message id="url.timedOut">
        <translation>Превышен лимит времени на запрос.</translation>
    </message>
    <message id="url.unsupportedURL">
        <translation>Неподдерживаемый URL.</translation>
    </message>
    <message id="url.cannotFindHost">
        <translation>Не удалось найти сервер с указанным именем узла.</translation>
    </message>
    <message id="url.cannotConnectToHost">
        <translation>Не удалось подключиться к серверу.</translation>
    </message>
    <message id="url.networkConnectionLost">
        <translation>Сетевое соединение было потеряно.</translation>
    </message>
    <message id="url.notConnectedToInternet">
        <translation>Похоже, нет подключения к Интернету.</translation>
    </message>
    <message id="url.badServerResponse">
        <translation>Неверный ответ сервера.</translation>
    </message>
    <message id="url.dataLengthExceedsMaximum">
        <translation>Ответ сервера больше допустимого размера.</translation>
    </message>
    <message id="url.ats">
        <translation>Ресурс не может быть загружен: требуется защищённое соединение.</translation>
    </message>
    <message id="url.secureConnectionFailed">
        <translation>Произошла ошибка SSL, и безопасное соединение с сервером невозможно.</translation>
    </message>
    <message id="url.certificateBadDate">
        <translation>Срок действия сертификата этого сервера истёк.</translation>
    </message>
    <message id="url.certificateUntrusted">
        <translation>Сертификат этого сервера недействителен.</translation>
    </message>
    <message id="url.certificateNotYetValid">
        <translation>Сертификат этого сервера ещё не действителен.</translation>
    </message>
    <message id="url.unknown">
        <translation>Произошла неизвестная ошибка сети.</translation>
    </message>
    <message id="file.write.unknown">
        <translation>Не удалось сохранить файл «%1».</translation>
    </message>
    <message id="file.write.noperm.folder">
        <translation>Не удалось сохранить файл «%1», так как нет разрешения на создание папки.</translation>
    </message>
    <message id="file.write.noperm">
        <translation>Не удалось сохранить файл «%1», так как нет разрешения на запись.</translation>
    </message>
    <message id="file.write.nospace">
        <translation>Не удалось сохранить файл «%1», так как на диске недостаточно места.</translation>
    </message>
    <message id="file.write.readonly">
        <translation>Не удалось сохранить файл «%1», так как том доступен только для чтения.</translation>
    </message>
    <message id="file.write.badname">
        <translation>Не удалось сохранить файл «%1», так как имя слишком длинное.</translation>
    </message>
    <message id="file.write.nofolder">
        <translation>Не удалось сохранить файл «%1», так как папка не найдена.</translation>
    </message>
    <message id="filter.description">
        <translation>ВармоVPN</translation>
    </message>
    <message id="sysext.approval">
        <translation>Разреши ВармоVPN: Системные настройки → Основные → Объекты входа и расширения → Сетевые расширения</translation>
    </message>
    <message id="tunnel.description">
        <translation>ВармоVPN</translation>
    </message>
    <message id="tunnel.busy">
        <translation>Сейчас подключён другой пользователь этого компьютера: подключиться можно, когда он отключится</translation>
    </message>
    <message id="tunnel.noentry">
        <translation>Ни один сервер не ответил. Попробуй подключиться ещё раз чуть позже</translation>
    </message>
    <message id="tunnel.guard">
        <translation>Не удалось включить защиту от утечек, поэтому подключение не установлено</translation>
    </message>
    <message id="tunnel.noguard">
        <translation>Защита от утечек не включена, поэтому подключение не установлено</translation>
    </message>
    <message id="tunnel.old">
        <translation>Служба туннеля устарела: обнови пакет ВармоVPN</translation>
    </message>
    <message id="tunnel.away">
        <translation>Служба туннеля не отвечает</translation>
    </message>
    <message id="tun.notInstalled">
        <translation>Перенеси программу в папку «Программы» и открой её оттуда</translation>
    </message>
    <message id="sysext.failed">
        <translation>Системное расширение не встало</translation>
    </message>
    <message id="whitelist.text">
        <translation>Эта сеть пропускает только сайты из белого списка. Остальное может не открываться.</translation>
    </message>
    <message id="report.fail">
        <translation>Не удалось отправить. Попробуйте ещё раз.</translation>
    </message>
    <message id="report.limit">
        <translation>Открыто слишком много обращений. Закройте обработанные, чтобы отправить новое.</translation>
    </message>
    <message id="report.notice.title">
        <translation>Обращение обработано</translation>
    </message>
    <message id="install.title">
        <translation>Установить ВармоVPN в «Программы»?</translation>
    </message>
    <message id="install.text">
        <translation>ВармоVPN работает только из папки «Программы». Скопировать программу туда и открыть её?</translation>
    </message>
    <message id="install.title.update">
        <translation>Обновить ВармоVPN в «Программах»?</translation>
    </message>
    <message id="install.text.update">
        <translation>В папке «Программы» уже есть ВармоVPN или он запущен. Заменить его этой версией и открыть её?</translation>
    </message>
    <message id="install.action">
        <translation>Установить</translation>
    </message>
    <message id="install.cancel">
        <translation>Отмена</translation>
    </message>
    <message id="install.fail.title">
        <translation>Не удалось установить ВармоVPN</translation>
    </message>
    <message id="install.fail.text">
        <translation>Перетащи программу в папку «Программы» сам и открой её оттуда.</translation>
    </message>
    <message id="install.fail.ok">
        <translation>Понятно</translation>
    </message>
    <message id="home.update.action">
        <translation>Обновить</translation>
    </message>
    <message id="home.update.link">
        <translation>Не удалось найти обновление. Скачай новую версию с сайта.</translation>
    </message>
    <message id="home.update.old">
        <translation>У тебя уже последняя версия.</translation>
    </message>
    <message id="home.update.hash">
        <translation>Файл обновления повреждён. Попробуй ещё раз.</translation>
    </message>
    <message id="home.update.network">
        <translation>Не удалось скачать обновление. Проверь подключение и попробуй ещё раз.</translation>
    </message>
    <message id="product.name">
        <translation>ВармоVPN</translation>
    </message>
    <message id="action.connect">
        <translation>Подключить</translation>
    </message>
    <message id="action.disconnect">
        <translation>Отключить</translation>
    </message>
    <message id="status.connecting">
        <translation>Подключение…</translation>
    </message>
    <message id="menu.open">
        <translation>Открыть окно</translation>
    </message>
    <message id="menu.autostart">
        <translation>Запускать при входе</translation>
    </message>
    <message id="menu.quit">
        <translation>Выйти</translation>
    </message>
    <message id="home.menu">
        <translation>Меню</translation>
    </message>
    <message id="quit.title">
        <translation>Закрыть ВармоVPN?</translation>
    </message>
    <message id="quit.text">
        <translation>Без программы ChatGPT, Claude и другие сервисы из списка не защищены: если туннель выключен или оборвётся, они пойдут напрямую с вашего адреса.

Закройте их перед выходом.</translation>
    </message>
    <message id="quit.cancel">
        <translation>Отмена</translation>
    </message>
    <message id="quit.close">
        <translation>Закрыть</translation>
    </message>
    <message id="guide.title">
        <translation>Разрешите расширение</translation>
    </message>
    <message id="guide.before.title">
        <translation>Сейчас macOS спросит разрешение</translation>
    </message>
    <message id="guide.before.text">
        <translation>Без него ВармоVPN не сможет работать. В окне macOS программа будет называться TesselVPN. Нажмите нижнюю кнопку «Открыть Системные настройки», а не синюю «ОК».</translation>
    </message>
    <message id="guide.before.button">
        <translation>Продолжить</translation>
    </message>
    <message id="guide.settings.title">
        <translation>Включите ВармоVPN в настройках</translation>
    </message>
    <message id="guide.settings.text">
        <translation>«Основные» → «Объекты входа и расширения» → «Сетевые расширения»: переключатель у ВармоVPN должен стать синим.</translation>
    </message>
    <message id="guide.settings.note">
        <translation>macOS попросит пароль, которым вы входите в Mac.</translation>
    </message>
    <message id="guide.settings.button">
        <translation>Открыть настройки</translation>
    </message>
    <message id="guide.allow.title">
        <translation>Разрешите фильтр и VPN</translation>
    </message>
    <message id="guide.allow.text">
        <translation>macOS спросит про фильтр сетевого трафика, а при первом подключении — про VPN. Нажмите серую кнопку «Разрешить» слева, а не синюю «Не разрешать».</translation>
    </message>
    <message id="guide.alert.message">
        <translation>Приложение «TesselVPN» запрашивает разрешение использовать новое сетевое расширение</translation>
    </message>
    <message id="guide.alert.ok">
        <translation>ОК</translation>
    </message>
    <message id="guide.alert.settings">
        <translation>Открыть Системные настройки</translation>
    </message>
    <message id="guide.allow.message">
        <translation>Приложение «ВармоVPN» запрашивает разрешение фильтровать сетевой трафик</translation>
    </message>
    <message id="guide.allow.allow">
        <translation>Разрешить</translation>
    </message>
    <message id="guide.allow.deny">
        <translation>Не разрешать</translation>
    </message>
    <message id="guide.settings.heading">
        <translation>Сетевые расширения</translation>
    </message>
    <message id="menu.lists">
        <translation>Списки сервисов</translation>
    </message>
    <message id="menu.support">
        <translation>Написать в поддержку</translation>
    </message>
    <message id="home.update.text.mac">
        <translation>Эта версия больше не поддерживается. Установите новую, чтобы продолжать подключаться.</translation>
    </message>
    <message id="home.update.busy">
        <translation>Загрузка…</translation>
    </message>
    <message id="support.subject">
        <translation>ВармоVPN: обращение в поддержку</translation>
    </message>
    <message id="support.body">
        <translation>Опишите проблему. Журнал работы программы приложен к письму.</translation>
    </message>
    <message id="report.button">
        <translation>Сообщить о проблеме</translation>
    </message>
    <message id="report.title">
        <translation>Что не работает?</translation>
    </message>
    <message id="report.hint">
        <translation>Например: не открывается сайт</translation>
    </message>
    <message id="report.placeholder">
        <translation>Опишите проблему</translation>
    </message>
    <message id="report.send">
        <translation>Отправить</translation>
    </message>
    <message id="report.sent">
        <translation>Обращение отправлено</translation>
    </message>
    <message id="report.processed">
        <translation>Обращение обработано</translation>
    </message>
    <message id="report.confirmed">
        <translation>Проблема подтверждена</translation>
    </message>
    <message id="report.rejected">
        <translation>Проблема не подтвердилась</translation>
    </message>
    <message id="report.close">
        <translation>Закрыть</translation>
    </message>
    <message id="lists.title">
        <translation>Сервисы</translation>
    </message>
    <message id="lists.note.mac">
        <translation>Через VPN идут только эти сервисы, остальное — напрямую.</translation>
    </message>
    <message id="nav.back">
        <translation>Назад</translation>
    </message>
    <message id="exclusions.add">
        <translation>Добавить исключение</translation>
    </message>
    <message id="exclusions.kind">
        <translation>Тип</translation>
    </message>
    <message id="exclusions.domain">
        <translation>Домен</translation>
    </message>
    <message id="exclusions.cidr">
        <translation>Диапазон IPv4</translation>
    </message>
    <message id="exclusions.value">
        <translation>Значение</translation>
    </message>
    <message id="exclusions.invalid">
        <translation>Неверное значение</translation>
    </message>
    <message id="exclusions.cancel">
        <translation>Отмена</translation>
    </message>
    <message id="exclusions.save">
        <translation>Сохранить</translation>
    </message>
</context>
</TS>
