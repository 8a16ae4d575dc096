#include "platform/dataset/component.h"

#include <algorithm>

#include "platform/dataset/dbcommon.h"
#include "platform/kernel/strings.h"

namespace plat {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
    if (!owner_) return;
    owner_->components_.push_back(this);
    designing_ = owner_->designing_;
}

void TComponent::SetDesigning(bool value) {
    designing_ = value;
    for (TComponent* c : components_)
        c->SetDesigning(value);
}

TComponent::~TComponent() {
    destroying_ = true;
    for (TComponent* c : components_)
        c->owner_ = nullptr;
    components_.clear();
    if (owner_) {
        std::erase(owner_->components_, this);
        owner_->notifyAll(this, TOperation::opRemove);
    }
}

void TComponent::SetName(const std::string& name) {
    if (name == name_) return;
    if (!name.empty() && owner_) {
        for (TComponent* c : owner_->components_)
            if (c != this && SameText(c->name_, name))
                throw Exception(Format("A component named %s already exists", {name}));
    }
    name_ = name;
}

TComponent* TComponent::Components(int i) const {
    if (i < 0 || i >= ComponentCount()) DatabaseError(Format(dbmsg::ListIndexError, {i}));
    return components_[size_t(i)];
}

void TComponent::Notification(TComponent*, TOperation) {}

void TComponent::AnnounceInsert() {
    if (owner_) owner_->notifyAll(this, TOperation::opInsert);
}

void TComponent::notifyAll(TComponent* component, TOperation operation) {
    Notification(component, operation);
    // A copy: a notified component may leave or add neighbours.
    const std::vector<TComponent*> others = components_;
    for (TComponent* c : others)
        if (c != component && std::find(components_.begin(), components_.end(), c) != components_.end())
            c->Notification(component, operation);
}

} // namespace plat
