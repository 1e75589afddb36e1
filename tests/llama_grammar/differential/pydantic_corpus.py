"""Schemas Pydantic writes for ordinary models, each with instances that pass
and instances that do not (the validator, not this file, decides which).
Prints the corpus as JSON: [{"source", "name", "expect", "schema", "instances"}].
"expect" is "taken" when the grammar writer must write the schema."""

import datetime
import enum
import ipaddress
import json
import sys
import uuid
from typing import Annotated, Any, Literal, Optional, Union

from pydantic import BaseModel, Field


class Address(BaseModel):
    street: str
    city: str = Field(min_length=1, max_length=20)
    zip: Optional[str] = None


class Person(BaseModel):
    name: Annotated[str, Field(min_length=1, max_length=12)]
    age: int = Field(ge=0, le=150)
    email: Optional[str] = Field(default=None, json_schema_extra={"format": "email"})
    home: Address
    others: list[Address] = Field(default_factory=list, max_length=2)


class TreeNode(BaseModel):
    name: str
    children: list["TreeNode"] = []


class Link(BaseModel):
    value: int
    next: Optional["Link"] = None


class Cat(BaseModel):
    kind: Literal["cat"]
    lives: int = Field(ge=1, le=9)


class Dog(BaseModel):
    kind: Literal["dog"]
    good: bool


class Owner(BaseModel):
    pet: Annotated[Union[Cat, Dog], Field(discriminator="kind")]
    backup: Union[Cat, Dog, None] = None


class Color(str, enum.Enum):
    red = "red"
    green = "green"


class Event(BaseModel):
    id: uuid.UUID
    on: datetime.date
    at: datetime.datetime
    start: datetime.time
    source: ipaddress.IPv4Address
    color: Color
    pair: tuple[str, int]
    rest: tuple[int, ...] = ()


class Bag(BaseModel):
    data: Any
    counts: dict[str, int] = {}
    size: float = Field(gt=0, lt=10)
    step: int = Field(multiple_of=5, ge=0, le=50)


PERSON = {"name": "Ann", "age": 30, "home": {"street": "Main", "city": "Oslo"}}
UUID = "123e4567-e89b-12d3-a456-426614174000"
EVENT = {"id": UUID, "on": "2024-02-29", "at": "2024-02-29T10:00:00Z", "start": "10:00:00+01:00",
         "source": "10.0.0.1", "color": "red", "pair": ["a", 1]}

CORPUS = [
    ("nested models", Person, [
        PERSON,
        {**PERSON, "email": "ann@example.org", "others": [{"street": "B", "city": "C", "zip": "0150"}]},
        {**PERSON, "email": None},
        {**PERSON, "name": ""},
        {**PERSON, "name": "Ann Marie Smithers"},
        {**PERSON, "age": -1},
        {**PERSON, "home": {"street": "Main"}},
        {**PERSON, "home": {"street": "Main", "city": ""}},
        {**PERSON, "others": [{"street": "a", "city": "b"}] * 3},
        {"name": "Ann", "age": 30},
    ]),
    ("recursive tree", TreeNode, [
        {"name": "root"},
        {"name": "root", "children": [{"name": "a", "children": [{"name": "b"}]}, {"name": "c", "children": []}]},
        {"name": "root", "children": [{"children": []}]},
        {"name": "root", "children": {"name": "a"}},
    ]),
    ("recursive list", Link, [
        {"value": 1},
        {"value": 1, "next": {"value": 2, "next": {"value": 3, "next": None}}},
        {"value": 1, "next": {"value": "2"}},
        {"value": 1.5},
    ]),
    ("discriminated union", Owner, [
        {"pet": {"kind": "cat", "lives": 9}},
        {"pet": {"kind": "dog", "good": True}, "backup": {"kind": "cat", "lives": 1}},
        {"pet": {"kind": "dog", "good": True}, "backup": None},
        {"pet": {"kind": "cat", "good": True}},
        {"pet": {"kind": "cat", "lives": 10}},
        {"pet": {"kind": "bird"}},
    ]),
    ("formats, enum and tuples", Event, [
        EVENT,
        {**EVENT, "rest": [1, 2, 3], "at": "2023-12-31T23:59:59.25-05:00"},
        {**EVENT, "on": "2023-02-29"},
        {**EVENT, "at": "2024-02-29 10:00:00Z"},
        {**EVENT, "start": "25:00:00Z"},
        {**EVENT, "source": "10.0.0.256"},
        {**EVENT, "id": "123e4567e89b12d3a456426614174000"},
        {**EVENT, "color": "blue"},
        {**EVENT, "pair": ["a"]},
        {**EVENT, "pair": ["a", 1, 2]},
        {**EVENT, "rest": [1, "x"]},
    ]),
    ("any value, maps and number bounds", Bag, [
        {"data": None, "size": 1, "step": 0},
        {"data": {"k": [1, "x", {"z": False}]}, "counts": {"a": 1, "b": 2}, "size": 9.5, "step": 50},
        {"data": [], "size": 0, "step": 5},
        {"data": 1, "size": 10, "step": 5},
        {"data": 1, "size": 5, "step": 7},
        {"size": 5, "step": 5},
    ]),
]


def main():
    corpus = []
    for name, model, instances in CORPUS:
        corpus.append({
            "source": "pydantic " + name,
            "expect": "taken",
            "schema": model.model_json_schema(),
            "instances": [json.dumps(i, ensure_ascii=False, separators=(",", ":")) for i in instances],
        })
    json.dump(corpus, sys.stdout)


main()
