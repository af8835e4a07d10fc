package org.vidave;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * A strict reader of one JSON text (RFC 8259), for the library's statistics.
 * Values read as {@code Map<String, Object>} (keys in text order),
 * {@code List<Object>}, {@code String}, {@code Long}, {@code Boolean} and
 * {@code null}. Numbers are integers within the range of a long: the library
 * writes no others, so a fraction, an exponent or a larger integer is
 * refused rather than rounded. Anything else that is not JSON is refused
 * too: a duplicate key, a control character or an unpaired surrogate in a
 * string, text after the value, nesting deeper than {@link #MAX_DEPTH}. A
 * refusal throws {@link IllegalArgumentException} naming the index and the
 * reason.
 */
final class Json {
  /** The deepest nesting of objects and arrays read; the library's text nests 4 deep. */
  static final int MAX_DEPTH = 32;

  private static final int HEX_DIGITS_OF_ESCAPE = 4;
  private static final int HEX_RADIX = 16;
  private static final int DECIMAL_DIGITS = 10;
  // The one-letter escapes and the characters they stand for, in step.
  private static final String SIMPLE_ESCAPES = "\"\\/bfnrt";
  private static final String SIMPLE_ESCAPED = "\"\\/\b\f\n\r\t";

  private final String text;
  private int at;
  private int depth;

  private Json(String text) {
    this.text = text;
  }

  /** The value of the whole of TEXT, which may have blanks around it. */
  static @Nullable Object parse(@NotNull String text) {
    Json reader = new Json(text);
    Object value = reader.value();
    reader.skipBlanks();
    if (reader.at != text.length()) throw reader.refusal("text after the value");
    return value;
  }

  private @Nullable Object value() {
    skipBlanks();
    if (at >= text.length()) throw refusal("expected a value");
    char c = text.charAt(at);
    switch (c) {
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        return string();
      case 't':
        return literal("true", Boolean.TRUE);
      case 'f':
        return literal("false", Boolean.FALSE);
      case 'n':
        return literal("null", null);
      default:
        if (c == '-' || isDigit(c)) return integer();
        throw refusal("expected a value");
    }
  }

  private Map<String, Object> object() {
    enter();
    Map<String, Object> members = new LinkedHashMap<>();
    if (!closes('}')) {
      do {
        skipBlanks();
        int keyAt = at;
        if (!sees('"')) throw refusal("expected a key");
        String key = string();
        skipBlanks();
        if (!next(':')) throw refusal("expected ':'");
        if (members.containsKey(key)) {
          at = keyAt;
          throw refusal("duplicate key \"" + key + "\"");
        }
        members.put(key, value());
      } while (separates('}'));
    }
    depth--;
    return members;
  }

  private List<Object> array() {
    enter();
    List<Object> items = new ArrayList<>();
    if (!closes(']')) {
      do {
        items.add(value());
      } while (separates(']'));
    }
    depth--;
    return items;
  }

  /** Steps over the opening bracket at the index, one level deeper. */
  private void enter() {
    if (++depth > MAX_DEPTH) throw refusal("nested deeper than " + MAX_DEPTH);
    at++;
  }

  /** Whether CLOSE ends the container right after its opening (it is empty). */
  private boolean closes(char close) {
    skipBlanks();
    return next(close);
  }

  /** After an item: true at a comma, false at CLOSE; anything else is refused. */
  private boolean separates(char close) {
    skipBlanks();
    if (next(',')) return true;
    if (next(close)) return false;
    throw refusal("expected ',' or '" + close + "'");
  }

  private String string() {
    at++;
    StringBuilder out = new StringBuilder();
    while (true) {
      int run = at;
      while (at < text.length() && isPlain(text.charAt(at))) at++;
      out.append(text, run, at);
      if (at >= text.length()) throw refusal("unterminated string");
      char c = text.charAt(at);
      if (c == '"') break;
      if (c < ' ') throw refusal("control character in a string");
      at++;
      escape(out);
    }
    at++;
    return out.toString();
  }

  /** Whether C stands for itself in a string. */
  private static boolean isPlain(char c) {
    return c >= ' ' && c != '"' && c != '\\';
  }

  /** Appends what the escape after a backslash stands for. */
  private void escape(StringBuilder out) {
    int backslash = at - 1;
    if (at >= text.length()) throw refusal("unterminated string");
    char c = text.charAt(at++);
    int simple = SIMPLE_ESCAPES.indexOf(c);
    if (simple >= 0) {
      out.append(SIMPLE_ESCAPED.charAt(simple));
    } else if (c == 'u') {
      unicodeEscape(out, backslash);
    } else {
      at = backslash;
      throw refusal("unknown escape");
    }
  }

  /**
   * Appends the UTF-16 unit of a \\uXXXX escape; a high surrogate must be
   * followed at once by the escape of a low one, and both are appended.
   */
  private void unicodeEscape(StringBuilder out, int backslash) {
    char unit = hexUnit();
    if (Character.isHighSurrogate(unit) && text.startsWith("\\u", at)) {
      at += 2;
      char low = hexUnit();
      if (Character.isLowSurrogate(low)) {
        out.append(unit).append(low);
        return;
      }
    }
    if (Character.isSurrogate(unit)) {
      at = backslash;
      throw refusal("unpaired surrogate");
    }
    out.append(unit);
  }

  private char hexUnit() {
    int unit = 0;
    for (int i = 0; i < HEX_DIGITS_OF_ESCAPE; i++, at++) {
      int digit = at < text.length() ? hexDigit(text.charAt(at)) : -1;
      if (digit < 0) throw refusal("expected a hex digit");
      unit = unit * HEX_RADIX + digit;
    }
    return (char) unit;
  }

  /** The value of a hex digit of either case, or -1. */
  static int hexDigit(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + DECIMAL_DIGITS;
    if (c >= 'A' && c <= 'F') return c - 'A' + DECIMAL_DIGITS;
    return -1;
  }

  private Long integer() {
    int start = at;
    next('-');
    if (next('0')) {
      if (seesDigit()) throw refusal("leading zero");
    } else {
      if (!seesDigit()) throw refusal("expected a digit");
      while (seesDigit()) at++;
    }
    if (sees('.') || sees('e') || sees('E')) throw refusal("not an integer");
    try {
      return Long.parseLong(text.substring(start, at));
    } catch (NumberFormatException e) {
      at = start;
      throw refusal("integer out of the range of a long");
    }
  }

  private @Nullable Object literal(String word, @Nullable Object value) {
    if (!text.startsWith(word, at)) throw refusal("expected a value");
    at += word.length();
    return value;
  }

  /** Whether C stands at the index. */
  private boolean sees(char c) {
    return at < text.length() && text.charAt(at) == c;
  }

  /** Steps over C when it stands at the index. */
  private boolean next(char c) {
    if (!sees(c)) return false;
    at++;
    return true;
  }

  private void skipBlanks() {
    while (at < text.length() && " \t\n\r".indexOf(text.charAt(at)) >= 0) at++;
  }

  private boolean seesDigit() {
    return at < text.length() && isDigit(text.charAt(at));
  }

  private static boolean isDigit(char c) {
    return c >= '0' && c <= '9';
  }

  private IllegalArgumentException refusal(String reason) {
    return new IllegalArgumentException("JSON at index " + at + ": " + reason);
  }
}
