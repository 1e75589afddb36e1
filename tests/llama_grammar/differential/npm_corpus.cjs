// Schemas that Zod 4 (z.toJSONSchema), zod-to-json-schema (over Zod's v3 API)
// and TypeBox write for ordinary types, each with instances that pass and
// instances that do not (the validator, not this file, decides which).
// Prints the corpus as JSON: [{source, expect, schema, instances}], where
// "expect" says whether the grammar writer must write the schema; "dialect"
// names the draft a library writes without saying so in "$schema".
// Run with NODE_PATH naming the node_modules of the pinned packages.
"use strict";
const { z } = require("zod");
const z3 = require("zod/v3").z;
const { zodToJsonSchema } = require("zod-to-json-schema");
const { Type } = require("@sinclair/typebox");

const UUID = "123e4567-e89b-12d3-a456-426614174000";
const corpus = [];
function add(source, schema, instances, expect = "taken", dialect = null) {
  corpus.push({ source, expect, dialect, schema, instances: instances.map((i) => JSON.stringify(i)) });
}

// ---- Zod 4 ----------------------------------------------------------------------
const User = z.object({
  name: z.string().min(1).max(10),
  email: z.email(),
  id: z.uuid(),
  born: z.iso.date(),
  seen: z.iso.datetime(),
  role: z.enum(["admin", "user"]),
  tags: z.array(z.string()).max(2),
  age: z.number().int().min(0).max(120).optional(),
  nick: z.string().nullable(),
});
const user = { name: "ann", email: "ann@example.org", id: UUID, born: "2000-02-29", seen: "2024-01-01T00:00:00Z",
  role: "user", tags: ["a"], nick: null };
add("zod object with formats", z.toJSONSchema(User), [
  user, { ...user, age: 30, nick: "an" }, { ...user, name: "" }, { ...user, email: "ann" },
  { ...user, born: "1900-02-29" }, { ...user, role: "root" }, { ...user, tags: ["a", "b", "c"] },
  { ...user, age: 1.5 }, { ...user, id: "x" },
]);

const Category = z.object({ name: z.string(), get subcategories() { return z.array(Category); } });
add("zod recursive object", z.toJSONSchema(Category), [
  { name: "a", subcategories: [] }, { name: "a", subcategories: [{ name: "b", subcategories: [] }] },
  { name: "a" }, { name: "a", subcategories: [{ name: "b" }] },
]);

const Point = z.object({ x: z.number(), y: z.number() });
const Shape = z.discriminatedUnion("kind", [
  z.object({ kind: z.literal("circle"), center: Point, radius: z.number().positive() }),
  z.object({ kind: z.literal("line"), from: Point, to: Point }),
]);
add("zod discriminated union with a reused type", z.toJSONSchema(z.object({ shape: Shape, at: Point }), { reused: "ref" }), [
  { shape: { kind: "circle", center: { x: 0, y: 1 }, radius: 2 }, at: { x: 1, y: 1 } },
  { shape: { kind: "line", from: { x: 0, y: 0 }, to: { x: 1, y: -1.5 } }, at: { x: 0, y: 0 } },
  { shape: { kind: "circle", center: { x: 0, y: 1 }, radius: 0 }, at: { x: 1, y: 1 } },
  { shape: { kind: "line", from: { x: 0, y: 0 } }, at: { x: 0, y: 0 } },
  { shape: { kind: "square" }, at: { x: 0, y: 0 } },
]);

add("zod tuple and intersection", z.toJSONSchema(z.object({
  pair: z.tuple([z.string(), z.number().int()]),
  both: z.intersection(z.object({ a: z.string() }), z.object({ b: z.boolean() })),
})), [
  { pair: ["a", 1], both: { a: "x", b: true } }, { pair: ["a"], both: { a: "x", b: true } },
  { pair: ["a", 1, 2], both: { a: "x", b: true } }, { pair: ["a", 1], both: { a: "x" } },
]);

// ---- zod-to-json-schema (draft-07, "definitions") --------------------------------
const Link = z3.lazy(() => z3.object({ value: z3.number().int(), next: Link.optional() }));
add("zod-to-json-schema recursive and named", zodToJsonSchema(z3.object({
  list: Link, when: z3.string().datetime(), code: z3.string().length(3), size: z3.enum(["S", "M"]).default("S"),
}), "Root"), [
  { list: { value: 1 }, when: "2024-05-05T05:05:05Z", code: "abc", size: "M" },
  { list: { value: 1, next: { value: 2 } }, when: "2024-05-05T05:05:05.5Z", code: "xyz" },
  { list: { value: 1, next: {} }, when: "2024-05-05T05:05:05Z", code: "abc" },
  { list: { value: 1 }, when: "2024-05-05", code: "abc" },
  { list: { value: 1 }, when: "2024-05-05T05:05:05Z", code: "abcd" },
]);
const Address = z3.object({ city: z3.string(), zip: z3.string().nullable() });
add("zod-to-json-schema reused definitions", zodToJsonSchema(z3.object({ home: Address, work: Address.optional(),
  count: z3.number().int().nonnegative().lte(10), ratio: z3.number().gte(0).lte(1) }), { name: "Root", $refStrategy: "root" }), [
  { home: { city: "a", zip: null }, count: 0, ratio: 0.5 },
  { home: { city: "a", zip: "1" }, work: { city: "b", zip: null }, count: 10, ratio: 1 },
  { home: { city: "a", zip: null }, work: { city: "b" }, count: 1, ratio: 0 },
  { home: { city: "a", zip: null }, count: 11, ratio: 0.5 },
  { home: { city: "a", zip: null }, count: 1, ratio: 1.5 },
]);

// ---- TypeBox --------------------------------------------------------------------
const Tree = Type.Recursive((This) => Type.Object({ id: Type.String(), nodes: Type.Array(This) }));
add("typebox recursive", Type.Object({ root: Tree }), [
  { root: { id: "a", nodes: [] } }, { root: { id: "a", nodes: [{ id: "b", nodes: [] }] } },
  { root: { id: "a" } }, { root: { id: "a", nodes: [{ id: 1, nodes: [] }] } },
], "taken", "draft-07");
add("typebox object with bounds and formats", Type.Object({
  name: Type.String({ minLength: 2, maxLength: 5 }),
  at: Type.String({ format: "date-time" }),
  score: Type.Integer({ minimum: 0, maximum: 100 }),
  tags: Type.Optional(Type.Array(Type.Union([Type.Literal("x"), Type.Literal("y")]), { maxItems: 2 })),
  pos: Type.Tuple([Type.Number(), Type.Number()]),
}, { additionalProperties: false }), [
  { name: "ab", at: "2024-01-01T00:00:00Z", score: 0, pos: [1, 2] },
  { name: "abcde", at: "2024-12-31T23:59:59+14:00", score: 100, tags: ["x", "y"], pos: [1.5, -2] },
  { name: "a", at: "2024-01-01T00:00:00Z", score: 0, pos: [1, 2] },
  { name: "ab", at: "2024-01-01T00:00:00Z", score: 101, pos: [1, 2] },
  { name: "ab", at: "2024-01-01T00:00:00Z", score: 0, tags: ["z"], pos: [1, 2] },
  { name: "ab", at: "2024-01-01T00:00:00Z", score: 0, pos: [1] },
], "taken", "draft-07");
add("typebox intersection", Type.Intersect([Type.Object({ a: Type.String() }), Type.Object({ b: Type.Number() })]), [
  { a: "x", b: 1 }, { a: "x" },
], "refused", "draft-07");

process.stdout.write(JSON.stringify(corpus));
