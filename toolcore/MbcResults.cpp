/*
 * Turns a result code into its text by direct table lookup, so an entry's position is its code:
 * inserting or moving an entry would shift the texts of the codes behind it.
 */
#include "MbcResults.h"

#include <array>

QString MbcResToStr(int res) {
  // Indexed by the server's result code. Code 11 is exception 2: it was added after the others.
  static constexpr std::array<const char16_t *, 18> kTexts = {
      u"Команда выполнена успешно",
      u"Прибор не отвечает",
      u"Ошибка контрольной суммы",
      u"Не удается отправить запрос",
      u"Функция не поддерживается прибором (1)",
      u"Недопустимые данные (3)",
      u"Ошибка доступа (4)",
      u"Начало долговременной операции (5)",
      u"Прибор занят (6)",
      u"Функция не может быть выполнена (7)",
      u"Ошибка четности (8)",
      u"Недопустимый адрес данных (2)",
      u"Не совпадает адрес ModBus",
      u"Не совпадает номер функции",
      u"Неизвестная ошибка",
      u"Ошибка типа",
      u"Длина ответа не соответствует запросу",
      u"Ошибка в представлении вещественного числа",
  };
  // Codes 0 to 17 have a text; a negative code must be caught before the cast below makes it a
  // huge index.
  if (res < 0 || res >= static_cast<int>(kTexts.size())) return QString();
  return QString::fromUtf16(kTexts[static_cast<std::size_t>(res)]);
}
