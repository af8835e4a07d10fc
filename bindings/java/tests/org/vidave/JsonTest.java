package org.vidave;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.junit.Test;

/** The binding's JSON reader: what it reads, and what it refuses and where. */
public class JsonTest {
  /** A JSON text and the value it reads as. */
  private static final Object[][] VALID = {
      {"0", 0L},
      {"-0", 0L},
      {"42", 42L},
      {"-9223372036854775808", Long.MIN_VALUE},
      {"9223372036854775807", Long.MAX_VALUE},
      {"true", true},
      {"false", false},
      {"null", null},
      {"\"\"", ""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\\u0000\\u001f\\u007f\"", "\u0000\u001f\u007f"},
      {"\"\\u00ff\\u00FF\\u20aC\"", "\u00ff\u00ff\u20ac"},
      // A character outside the Basic Multilingual Plane, escaped as a
      // surrogate pair and written as it is.
      {"\"\\ud83c\\udfb5\"", "\ud83c\udfb5"},
      {"\"\u00ff \ud83c\udfb5 \u0100\"", "\u00ff \ud83c\udfb5 \u0100"},
      {"\"a\\\\u0041\"", "a\\u0041"},
      {" \t\r\n{ \"a\" : [ 1 , { } , [ ] , \"x\" ] } \n", map("a", list(1L, map(), list(), "x"))},
      {"{\"b\":1,\"a\":{\"c\":null}}", map("b", 1L, "a", map("c", null))},
      {repeat("[", Json.MAX_DEPTH) + repeat("]", Json.MAX_DEPTH), nested(Json.MAX_DEPTH)},
  };

  /** A text that is not JSON, and where and why it is refused. */
  private static final String[][] MALFORMED = {
      {"", "at index 0: expected a value"},
      {"  ", "at index 2: expected a value"},
      {"{", "at index 1: expected a key"},
      {"{\"a\"}", "at index 4: expected ':'"},
      {"{\"a\":1,}", "at index 7: expected a key"},
      {"{a:1}", "at index 1: expected a key"},
      {"{\"a\":1 \"b\":2}", "at index 7: expected ',' or '}'"},
      {"{\"a\":1,\"a\":2}", "at index 7: duplicate key \"a\""},
      {"[1,]", "at index 3: expected a value"},
      {"[1 2]", "at index 3: expected ',' or ']'"},
      {"[1", "at index 2: expected ',' or ']'"},
      {"01", "at index 1: leading zero"},
      {"-", "at index 1: expected a digit"},
      {"+1", "at index 0: expected a value"},
      {"1.5", "at index 1: not an integer"},
      {"1e3", "at index 1: not an integer"},
      {"9223372036854775808", "at index 0: integer out of the range of a long"},
      {"-9223372036854775809", "at index 0: integer out of the range of a long"},
      {"\"abc", "at index 4: unterminated string"},
      {"\"abc\\", "at index 5: unterminated string"},
      {"\"a\nb\"", "at index 2: control character in a string"},
      {"\"a\u0000\"", "at index 2: control character in a string"},
      {"\"\\x\"", "at index 1: unknown escape"},
      {"\"\\'\"", "at index 1: unknown escape"},
      {"\"\\u12\"", "at index 5: expected a hex digit"},
      {"\"\\u12g4\"", "at index 5: expected a hex digit"},
      {"\"\\ud800\"", "at index 1: unpaired surrogate"},
      {"\"\\udc00\"", "at index 1: unpaired surrogate"},
      {"\"\\ud800\\u0041\"", "at index 1: unpaired surrogate"},
      {"\"\\ud800\\ud800\"", "at index 1: unpaired surrogate"},
      {"\"\\ud800x\"", "at index 1: unpaired surrogate"},
      {"\"\\udfb5\\ud83c\"", "at index 1: unpaired surrogate"},
      {"tru", "at index 0: expected a value"},
      {"nul", "at index 0: expected a value"},
      {"'a'", "at index 0: expected a value"},
      {"{} {}", "at index 3: text after the value"},
      {"[]x", "at index 2: text after the value"},
      {"truex", "at index 4: text after the value"},
  };

  @Test
  public void readsEveryKindOfValue() {
    for (Object[] row : VALID) {
      assertEquals((String) row[0], row[1], Json.parse((String) row[0]));
    }
  }

  @Test
  public void refusesWhatIsNotJsonAndSaysWhere() {
    for (String[] row : MALFORMED) {
      IllegalArgumentException e =
          assertThrows(row[0], IllegalArgumentException.class, () -> Json.parse(row[0]));
      assertEquals(row[0], "JSON " + row[1], e.getMessage());
    }
  }

  @Test
  public void keepsTheKeysInTheirOrder() {
    Map<?, ?> m = (Map<?, ?>) Json.parse("{\"z\":1,\"a\":2,\"m\":3}");
    assertEquals(Arrays.asList("z", "a", "m"), new ArrayList<>(m.keySet()));
  }

  // Nesting is bounded, so a hostile text cannot overflow the stack.
  @Test
  public void refusesNestingBeyondTheBound() {
    String oneTooDeep = repeat("[", Json.MAX_DEPTH + 1);
    IllegalArgumentException e =
        assertThrows(IllegalArgumentException.class, () -> Json.parse(oneTooDeep));
    assertEquals("JSON at index " + Json.MAX_DEPTH + ": nested deeper than " + Json.MAX_DEPTH,
        e.getMessage());
    String deep = repeat("{\"a\":", 1_000_000);
    e = assertThrows(IllegalArgumentException.class, () -> Json.parse(deep));
    assertTrue(e.getMessage(), e.getMessage().endsWith("nested deeper than " + Json.MAX_DEPTH));
  }

  private static Map<String, Object> map(Object... keysAndValues) {
    Map<String, Object> m = new LinkedHashMap<>();
    for (int i = 0; i < keysAndValues.length; i += 2) {
      m.put((String) keysAndValues[i], keysAndValues[i + 1]);
    }
    return m;
  }

  private static List<Object> list(Object... items) {
    return Arrays.asList(items);
  }

  private static String repeat(String s, int times) {
    return String.join("", Collections.nCopies(times, s));
  }

  /** DEPTH arrays, each the only item of the one around it. */
  private static Object nested(int depth) {
    Object inner = list();
    for (int i = 1; i < depth; i++) inner = list(inner);
    return inner;
  }
}
