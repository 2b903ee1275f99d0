/*
 * Checks how a table's output column list follows from its input references and operations, and
 * how each column helper changes a TableGraph. OutputColumns runs cases of operations through
 * output_columns under the node name "t", which every resulting reference carries. The
 * column-operation tests read the newest Select back through last_select as "name=node.column"
 * text, so renames, drops and selections compare as strings. The last tests cover take_table, the
 * expression builders and repointing a condition's references.
 */
#include <gtest/gtest.h>

#include "graph_test_util.h"

namespace tavlo {
namespace {

using namespace tavlo::testing;
using Strings = std::vector<std::string>;

// Each name becomes a pair of that name and a same-named column expression, repeats included, so
// select_of({"p", "p"}) gives two pairs named p.
TableOperation select_of(const Strings& names) {
  TableOperation::Select s;
  for (const auto& n : names) s.columns.emplace_back(cn(n), col(n));
  return TableOperation{std::move(s)};
}
TableOperation with_columns_of(const Strings& names) {
  TableOperation::WithColumns s;
  for (const auto& n : names) s.columns.emplace_back(cn(n), lit(1));
  return TableOperation{std::move(s)};
}
TableOperation row_number(std::string_view name) {
  return TableOperation{TableOperation::WithRowNumber{cn(name), std::nullopt}};
}
TableOperation filter() { return TableOperation{TableOperation::Filter{Condition()}}; }
TableOperation limit() { return TableOperation{TableOperation::Limit{1, 2}}; }
TableOperation sort() { return TableOperation{TableOperation::Sort{}}; }

// Outputs compare as "node.column" text, and the node part is always t, the name passed to
// output_columns, whatever the input's node was.
TEST(OutputColumns, Cases) {
  struct Case {
    const char* what;
    std::vector<NodeRef> inputs;
    std::vector<TableOperation> ops;
    Strings expected;
  };
  std::vector<Case> cases;
  cases.push_back({"empty table", {}, {}, {}});
  // Traced: a.x gives t.x, b.x is dropped because x is already present, and a.y gives t.y.
  cases.push_back({"first of each column name wins",
                   {ref("a", "x"), ref("b", "x"), ref("a", "y")}, {}, {"t.x", "t.y"}});
  cases.push_back({"select lists a repeated name twice", {ref("a", "x")},
                   {select_of({"p", "p"})}, {"t.p", "t.p"}});
  cases.push_back({"with_columns moves a replaced column to the end",
                   {ref("t", "x"), ref("t", "y")}, {with_columns_of({"x"})}, {"t.y", "t.x"}});
  // The Select yields [x, y, x]; with_columns x then removes both x entries and appends one,
  // leaving [y, x].
  cases.push_back({"with_columns removes every repeat", {ref("a", "x")},
                   {select_of({"x", "y", "x"}), with_columns_of({"x"})}, {"t.y", "t.x"}});
  cases.push_back({"row number appends even a present name", {ref("a", "y")},
                   {row_number("y")}, {"t.y", "t.y"}});
  cases.push_back({"sort, filter and limit keep the list", {ref("a", "x"), ref("a", "y")},
                   {sort(), filter(), limit(), filter()}, {"t.x", "t.y"}});
  // Traced: [x], then with_columns y gives [x, y], select y gives [y], row_number r gives [y, r],
  // and with_columns z, y removes y and appends z and y, giving [r, z, y].
  cases.push_back({"operations apply in order", {ref("a", "x")},
                   {with_columns_of({"y"}), select_of({"y"}), row_number("r"), with_columns_of({"z", "y"})},
                   {"t.r", "t.z", "t.y"}});
  cases.push_back({"names compare with case", {ref("a", "X"), ref("a", "x")}, {}, {"t.X", "t.x"}});
  for (const Case& c : cases) {
    Table table{c.inputs, c.ops};
    EXPECT_EQ(texts(output_columns(table, nn("t"))), c.expected) << c.what;
  }
}

// Two with_column calls leave two WithColumns operations of one column each, not one merged
// operation.
TEST(WithColumn, AppendsASeparateOperationEachTime) {
  TableGraph g = table_with_columns("t", {"a"});
  g = with_column(std::move(g), "b", lit(1));
  g = with_column(std::move(g), "c", lit(2));
  ASSERT_EQ(g.table.table_operations.size(), 2u);
  for (const auto& op : g.table.table_operations) {
    ASSERT_EQ(op.kind(), TableOperation::Kind::WithColumns);
    EXPECT_EQ(std::get<TableOperation::WithColumns>(op.payload).columns.size(), 1u);
  }
  EXPECT_EQ(g.name, nn("t"));
  EXPECT_EQ(column_names(output_columns(g)), (Strings{"a", "b", "c"}));
}

// Each column operation appends one Select; these are its (name, column) pairs.
Strings last_select(const TableGraph& g) {
  const auto& op = g.table.table_operations.back();
  EXPECT_EQ(op.kind(), TableOperation::Kind::Select);
  Strings out;
  for (const auto& [name, expr] : std::get<TableOperation::Select>(op.payload).columns) {
    Strings refs = refs_in(expr);
    // A pair shows its single reference, or "?" when the expression holds none or several;
    // col("b") shows as "b=.b" because its node part is empty.
    out.push_back(name.name.str() + "=" + (refs.size() == 1 ? refs[0] : "?"));
  }
  return out;
}

TEST(ColumnOperations, SelectRenameAndDrop) {
  struct Case {
    const char* what;
    void (*apply)(TableGraph&);
    Strings expected;  // name=node.column of each Select pair; node empty
  };
  // The ".a" forms show that each Select expression refers to a column with an empty node name.
  // Renames look each old name up among the table's columns, so a to b with b to c sends a to b
  // and b to c, not a to c; with two pairs for a, the later one wins.
  const Case cases[] = {
      {"rename a name that is no column keeps every column",
       [](TableGraph& g) { table_rename(g, "zz", "q"); }, {"a=.a", "b=.b"}},
      {"rename a to b gives two columns b; a keeps its place",
       [](TableGraph& g) { table_rename(g, "a", "b"); }, {"b=.a", "b=.b"}},
      {"last pair for an old name wins",
       [](TableGraph& g) { table_rename_multiple(g, {{"a", "b"}, {"a", "c"}}); }, {"c=.a", "b=.b"}},
      {"renames do not chain",
       [](TableGraph& g) { table_rename_multiple(g, {{"a", "b"}, {"b", "c"}}); }, {"b=.a", "c=.b"}},
      {"empty rename list still selects every column",
       [](TableGraph& g) { table_rename_multiple(g, {}); }, {"a=.a", "b=.b"}},
      {"drop every column gives an empty Select",
       [](TableGraph& g) { table_drop(g, {"a", "b"}); }, {}},
      {"drop of a name that is no column keeps all",
       [](TableGraph& g) { table_drop(g, {"nope"}); }, {"a=.a", "b=.b"}},
      {"drop one", [](TableGraph& g) { table_drop(g, {"a"}); }, {"b=.b"}},
      {"drop_column", [](TableGraph& g) { drop_column(g, cn("b")); }, {"a=.a"}},
      {"select_columns keeps the given order, duplicates and unknown names",
       [](TableGraph& g) { table_select_columns(g, {"b", "a", "b", "zz"}); },
       {"b=.b", "a=.a", "b=.b", "zz=.zz"}},
  };
  for (const Case& c : cases) {
    TableGraph g = table_with_columns("t", {"a", "b"});
    c.apply(g);
    // Each helper appends exactly one operation, even when it changes nothing.
    EXPECT_EQ(g.table.table_operations.size(), 1u) << c.what;
    EXPECT_EQ(last_select(g), c.expected) << c.what;
    EXPECT_TRUE(g.nodes.empty());
    EXPECT_EQ(g.name, nn("t"));
  }
}

TEST(ColumnOperations, DropSeesEarlierOperations) {
  TableGraph g = table_with_columns("t", {"a", "b"});
  table_with_column(g, "a", lit(3));  // a moves to the end
  // Drops use the columns after earlier operations: dropping an absent name still appends a
  // Select, now listing b before the moved a.
  table_drop(g, {"x"});
  EXPECT_EQ(last_select(g), (Strings{"b=.b", "a=.a"}));
  // This Select is built from the first Select's output, so only b remains.
  drop_column(g, cn("a"));
  EXPECT_EQ(last_select(g), (Strings{"b=.b"}));
}

// Expressions are stored as given: n.a keeps its node part, and b is accepted although the table
// has no column b.
TEST(ColumnOperations, SelectTakesExpressionsAsTheyAre) {
  TableGraph g = table_with_columns("t", {"a"});
  std::vector<std::pair<Expression, std::string>> cols;
  cols.emplace_back(col("n", "a"), "x");
  cols.emplace_back(col("b"), "y");
  table_select(g, std::move(cols));
  EXPECT_EQ(last_select(g), (Strings{"x=n.a", "y=.b"}));
}

TEST(ColumnOperations, KeepColumnsNotInList) {
  // Duplicates are kept: with b excluded, a appears twice, and the pair's expression refers to .a
  // with the node part dropped.
  auto pairs = keep_columns_not_in_list({ref("t", "a"), ref("t", "b"), ref("t", "a")}, {"b"});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, cn("a"));
  EXPECT_EQ(refs_in(pairs[1].second), (Strings{".a"}));
}

// The slot is left with no nodes, inputs or operations and gets a fresh name
// "default_uninit_table@" plus seven alphanumerics.
TEST(TakeTable, LeavesAPlaceholder) {
  TableGraph slot = table_with_columns("t", {"a"});
  slot.nodes.push_back(sql_node("a", "a", "v"));
  TableGraph taken = take_table(slot);
  EXPECT_EQ(taken.name, nn("t"));
  EXPECT_EQ(taken.nodes.size(), 1u);
  EXPECT_TRUE(slot.nodes.empty());
  EXPECT_TRUE(slot.table.value_nodes.empty());
  EXPECT_TRUE(slot.table.table_operations.empty());
  EXPECT_TRUE(is_unique_name(slot.name.name.view(), "default_uninit_table"));
}

TEST(Expressions, ColumnOverAndConcat) {
  Expression c = col_expression("x");
  const auto* v = c.get_if<PredicateValue>();
  ASSERT_NE(v, nullptr);
  const auto& node = std::get<PredicateValue::Node>(v->payload);
  EXPECT_TRUE(node.node_ref.node_name.name.empty());
  EXPECT_EQ(node.node_ref.column_name, cn("x"));

  Expression over = over_expression(col("x"), std::vector<Expression>{col("k")}, std::nullopt);
  const auto* o = over.get_if<Expression::Over>();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->options, WindowMapping::GroupsToRows);
  EXPECT_EQ(*o->input, col("x"));
  EXPECT_FALSE(o->order_by.has_value());

  // With an empty extra list, the concat holds only the first expression.
  Expression one = string_concat_expression(col("a"), ".", true, {});
  const auto* s = one.get_if<Expression::StringConcat>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->expressions.size(), 1u);
  EXPECT_EQ(s->separator, ".");
  EXPECT_TRUE(s->ignore_nulls);
  Expression three = string_concat_expression(col("a"), "", false, {col("b"), col("c")});
  EXPECT_EQ(refs_in(three), (Strings{".a", ".b", ".c"}));
}

// repoint_refs_to replaces each reference's node part and keeps the column, so x.a and .b both end
// up on T.
TEST(Repoint, ReplacesTheNodePartOnly) {
  Condition c(Condition::Equals{col("x", "a"), col("b"), false});
  visit_condition_node_refs(c, repoint_refs_to(nn("T")));
  std::vector<std::string> seen;
  visit_condition_node_refs_b(c, [&](const NodeRef& r) { seen.push_back(texts({r})[0]); });
  EXPECT_EQ(seen, (Strings{"T.a", "T.b"}));
}

}  // namespace
}  // namespace tavlo
